// The file's text, byte for byte, and its atomic replacement on disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "config/config.h"

namespace zarvo {
namespace {

void append_string(std::string& out, std::string_view raw) {
  // The record's texts come from valid JSON; a text that is not UTF-8 would make the whole
  // file unreadable at the next start, so it is repaired here.
  const std::string repaired = is_valid_utf8(raw) ? std::string() : utf8_lossy(raw);
  const std::string_view text = repaired.empty() ? raw : std::string_view(repaired);
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Writes the record either pretty (two spaces a level, one member a line) or compact.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  std::string write(const AppConfig& c) {
    open('{');
    key("configured");
    boolean(c.configured);
    key("connection");
    open('{');
    key("host");
    append_string(out_, c.connection.host);
    key("user");
    append_string(out_, c.connection.user);
    key("port");
    out_ += std::to_string(c.connection.port);
    key("path");
    append_string(out_, c.connection.path);
    close('}');
    key("folders");
    list(c.folders);
    key("excludes");
    list(c.excludes);
    key("schedule");
    append_string(out_, schedule_name(c.schedule));
    key("bandwidth_limit_kib");
    out_ += std::to_string(c.bandwidth_limit_kib);
    key("connections");
    out_ += std::to_string(c.connections);
    key("paused");
    boolean(c.paused);
    key("last_backup");
    if (c.last_backup)
      append_string(out_, format_rfc3339(*c.last_backup, UtcSuffix::kZ));
    else
      out_ += "null";
    key("last_status");
    append_string(out_, last_status_name(c.last_status));
    key("last_error");
    if (c.last_error)
      append_string(out_, *c.last_error);
    else
      out_ += "null";
    close('}');
    return std::move(out_);
  }

 private:
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) newline();  // an empty container stays on one line: "[]"
    out_ += bracket;
    first_ = false;
  }
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void key(std::string_view name) {
    element();
    append_string(out_, name);
    out_ += pretty_ ? ": " : ":";
  }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void list(const std::vector<std::string>& items) {
    open('[');
    for (const auto& item : items) {
      element();
      append_string(out_, item);
    }
    close(']');
  }

  bool pretty_;
  std::size_t depth_ = 0;
  bool first_ = true;
  std::string out_;
};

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

std::string serialize_config_pretty(const AppConfig& config) { return Writer(true).write(config); }

std::string serialize_config_compact(const AppConfig& config) {
  return Writer(false).write(config);
}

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
