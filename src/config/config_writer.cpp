// The file's text, byte for byte, and its atomic replacement on disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "config/config.h"

namespace zarvo {
namespace {

// The record's texts come from valid JSON; a text that is not UTF-8 would make the whole file
// unreadable at the next start, so it is repaired here (and the library's strict writer never
// meets one).
std::string text(std::string_view raw) {
  return is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
}

std::vector<std::string> texts(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const auto& item : raw) out.push_back(text(item));
  return out;
}

// The record's members in the file's order; absent values are null.
nlohmann::ordered_json to_document(const AppConfig& c) {
  nlohmann::ordered_json doc;
  doc["configured"] = c.configured;
  nlohmann::ordered_json connection;
  connection["host"] = text(c.connection.host);
  connection["user"] = text(c.connection.user);
  connection["port"] = c.connection.port;
  connection["path"] = text(c.connection.path);
  doc["connection"] = std::move(connection);
  doc["folders"] = texts(c.folders);
  doc["excludes"] = texts(c.excludes);
  doc["schedule"] = std::string(schedule_name(c.schedule));
  doc["bandwidth_limit_kib"] = c.bandwidth_limit_kib;
  doc["connections"] = c.connections;
  doc["paused"] = c.paused;
  doc["last_backup"] = nullptr;
  if (c.last_backup) doc["last_backup"] = format_rfc3339(*c.last_backup, UtcSuffix::kZ);
  doc["last_status"] = std::string(last_status_name(c.last_status));
  doc["last_error"] = nullptr;
  if (c.last_error) doc["last_error"] = text(*c.last_error);
  return doc;
}

Error os_error(int err) { return make_error(os_error_text(err)); }

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return make_error("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes temporary files left by saves of processes that no longer run (killed mid-save).
void remove_stale_temporaries(const std::filesystem::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string pid_text = name.substr(prefix.size());
    if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// Follows symbolic links from `path` (a relative target counts from its link's folder) to the
// file that a save replaces, which need not exist yet.
Result<std::filesystem::path> link_target(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return os_error(ec.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return os_error(ELOOP);
}

// The UTC time in a form that every file system takes in a name: 20240309T233000Z.
std::string file_stamp(UtcTime now) {
  std::string text = format_rfc3339(UtcTime{now.seconds, 0}, UtcSuffix::kZ);
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

// Keeps the file at `target` under a free name beside it. A regular file gets a second name,
// so that `target` never goes missing; anything else is moved.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& target, bool regular) {
  const std::string base = target.string() + ".unreadable-" + file_stamp(utc_now());
  for (int n = 1; n < 100; ++n) {
    const std::filesystem::path kept = n == 1 ? base : base + "-" + std::to_string(n);
    struct stat st {};
    if (::lstat(kept.c_str(), &st) == 0) continue;
    if (regular && ::link(target.c_str(), kept.c_str()) == 0) return kept;
    if (::rename(target.c_str(), kept.c_str()) != 0) return os_error(errno);
    return kept;
  }
  return os_error(EEXIST);
}

}  // namespace

// Pretty: two spaces a level, one member a line, an empty list as "[]". Compact: nothing
// between tokens. Control characters are escaped, everything else is written as it is.
std::string serialize_config_pretty(const AppConfig& config) { return to_document(config).dump(2); }

std::string serialize_config_compact(const AppConfig& config) { return to_document(config).dump(); }

// The new text goes to a temporary file beside the file it replaces, reaches the disk, and
// then replaces the old file in one rename: a save cut short leaves the old file whole.
Status save_config_to(const std::filesystem::path& path, const AppConfig& config, bool* keep_old) {
  const std::string text = serialize_config_pretty(config);
  const auto resolved = link_target(path);
  if (!resolved) return make_error(resolved.error());
  const std::filesystem::path& target = *resolved;

  struct stat old {};
  const bool exists = ::lstat(target.c_str(), &old) == 0;
  const bool regular = exists && S_ISREG(old.st_mode);
  if (regular) {
    // Refused where writing in place would be refused (read-only, immutable): a rename would
    // go round the file's protection.
    const int probe = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return os_error(errno);
    ::close(probe);
  }
  if (keep_old != nullptr && *keep_old) {
    if (exists) {
      const auto kept = keep_aside(target, regular);
      if (!kept) return make_error(kept.error());
      log::config()->warn("config file that did not load kept as {}", quoted_text(kept->native()));
    }
    *keep_old = false;
  }

  // One temporary name per process: a second instance saving at the same moment must not
  // write into this one's file.
  const std::string tmp_prefix = target.filename().string() + ".tmp-";
  const std::filesystem::path tmp = target.string() + ".tmp-" + std::to_string(::getpid());
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  remove_stale_temporaries(dir, tmp_prefix);
  // A leftover of an earlier save of this process is replaced, so the new file gets fresh bits.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);

  auto fail = [&](Status status) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return status;
  };
  // An existing file keeps its permission bits; a new one has 0666 less the umask.
  if (regular) ::fchmod(fd, old.st_mode & 07777);
  if (auto written = write_all(fd, text); !written) return fail(std::move(written));
  if (::fsync(fd) != 0) return fail(os_error(errno));
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  // Makes the rename itself durable; the new file is in place either way.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zarvo
