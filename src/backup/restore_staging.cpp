#include "backup/restore_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "common/app_identity.h"
#include "common/log.h"
#include "platform/dirs.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = ".lock";

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

Error prepare_failed(const std::string& why) {
  return make_error("Could not prepare the restore: " + why);
}

// An open descriptor, closed with its owner (which drops any lock it holds).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The records folder's lock: an owner holds it shared while its record is being written, the
// cleaner exclusively while it looks, so the cleaner never sees a record that is still being
// written and unlocked.
Result<std::unique_ptr<Fd>> lock_records(const fs::path& dir, int how) {
  auto fd = std::make_unique<Fd>(
      ::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd->get() < 0) return make_error(errno_text(errno));
  while (::flock(fd->get(), how) != 0) {
    if (errno != EINTR) return make_error(errno_text(errno));
  }
  return fd;
}

std::string random_name() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937_64 gen((static_cast<std::uint64_t>(device()) << 32) ^ device());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kDigits) - 2);
  std::string name(kStagingPrefix);
  for (int i = 0; i < 16; ++i) name += kDigits[pick(gen)];
  return name;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether `path` is `entry` or lies inside it; everything lies inside "".
bool inside(const fs::path& path, const fs::path& entry) {
  auto [e, p] = std::mismatch(entry.begin(), entry.end(), path.begin(), path.end());
  return e == entry.end();
}

// The snapshot's mode, owner and times for a folder that was merged rather than renamed, as
// restic sets them on a folder it restores. A change of owner needs privileges restic may lack
// too, so its failure is ignored; so are the others, which leave the contents as restored.
void copy_folder_metadata(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return;
  (void)::lchown(to.c_str(), st.st_uid, st.st_gid);
  (void)::chmod(to.c_str(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The staging folder a complete record names, when it is one of ours: an absolute path whose
// last component has the prefix. A record cut short by a crash was written before its folder
// was made, so it names nothing.
std::optional<fs::path> recorded_folder(const std::string& text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const fs::path folder(text.substr(0, text.size() - 1));
  if (!folder.is_absolute() || folder.filename().string().rfind(kStagingPrefix, 0) != 0)
    return std::nullopt;
  return folder;
}

}  // namespace

fs::path restore_records_dir() {
  return platform::xdg_dir("XDG_STATE_HOME", ".local/state").value_or(".") /
         std::string(kAppIdentifier) / "restores";
}

Result<std::unique_ptr<RestoreStaging>> RestoreStaging::create(const fs::path& destination,
                                                               const fs::path& entry) {
  std::unique_ptr<RestoreStaging> staging(new RestoreStaging);
  staging->destination_ = fs::absolute(destination);
  staging->entry_ = entry;
  std::error_code ec;
  // The first folder made here, removed again when nothing is placed, as restic makes none
  // when nothing matched.
  for (fs::path p = staging->destination_; !fs::exists(fs::symlink_status(p, ec));
       p = p.parent_path())
    staging->made_ = p;
  fs::create_directories(staging->destination_, ec);
  if (ec) return prepare_failed(staging->destination_.string() + ": " + ec.message());

  // Beside the entry, so that each rename stays on one file system.
  fs::path parent = (staging->destination_ / entry).parent_path();
  while (parent != staging->destination_ && !fs::is_directory(parent, ec))
    parent = parent.parent_path();

  const fs::path records = restore_records_dir();
  fs::create_directories(records, ec);
  if (ec) return prepare_failed(records.string() + ": " + ec.message());
  auto shared = lock_records(records, LOCK_SH);
  if (!shared) return prepare_failed(shared.error());

  // The record first, then the folder: a folder never exists without its record.
  for (int attempt = 0; attempt < 8 && staging->record_fd_ < 0; ++attempt) {
    const std::string name = random_name();
    const fs::path record = records / name;
    Fd fd(::open(record.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return prepare_failed(record.string() + ": " + errno_text(errno));
    }
    staging->record_ = record;
    staging->folder_ = parent / name;
    if (::flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), staging->folder_.string() + "\n") ||
        ::fsync(fd.get()) != 0) {
      const int error = errno;
      ::unlink(record.c_str());
      return prepare_failed(record.string() + ": " + errno_text(error));
    }
    staging->record_fd_ = fd.release();
  }
  shared->reset();
  if (staging->record_fd_ < 0) return prepare_failed("no free name for the staging folder");

  if (::mkdir(staging->folder_.c_str(), 0700) != 0)
    return prepare_failed(staging->folder_.string() + ": " + errno_text(errno));
  staging->folder_made_ = true;
  return staging;
}

RestoreStaging::~RestoreStaging() {
  std::error_code ec;
  if (folder_made_) fs::remove_all(folder_, ec);
  if (ec) {
    log::lib()->warn("restore: could not remove the staging folder {}: {}", folder_.string(),
                     ec.message());
  } else if (!record_.empty()) {
    ::unlink(record_.c_str());
  }
  if (record_fd_ >= 0) ::close(record_fd_);
  if (!placed_ && !made_.empty()) {
    // Only empty folders go: fs::remove refuses the others.
    for (fs::path p = destination_; fs::remove(p, ec) && p != made_; p = p.parent_path()) {
    }
  }
}

bool RestoreStaging::holds_entry() const {
  std::error_code ec;
  if (entry_.empty()) return !fs::is_empty(folder_, ec) && !ec;
  return fs::exists(fs::symlink_status(folder_ / entry_, ec));
}

Status RestoreStaging::place() {
  placed_ = true;
  first_failure_.clear();
  place_children(folder_, destination_, fs::path());
  if (!first_failure_.empty()) return make_error(first_failure_);
  return {};
}

void RestoreStaging::place_children(const fs::path& from, const fs::path& to,
                                    const fs::path& below) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    const fs::path source = it->path();
    const fs::path target = to / name;
    const fs::path relative = below / name;
    // Inside the restored entry a link in the destination is an entry like any other and is
    // replaced; on the way to it, a linked folder is followed, as restic follows it.
    const bool restored = inside(relative, entry_);
    std::error_code status_ec;
    if (fs::is_directory(fs::symlink_status(source, status_ec))) {
      const fs::file_status there =
          restored ? fs::symlink_status(target, status_ec) : fs::status(target, status_ec);
      if (fs::is_directory(there)) {
        place_children(source, target, relative);
        if (restored) copy_folder_metadata(source, target);
        continue;
      }
    }
    if (::rename(source.c_str(), target.c_str()) != 0 && first_failure_.empty())
      first_failure_ = "Could not put " + target.string() + " in place: " + errno_text(errno);
  }
  if (ec && first_failure_.empty())
    first_failure_ = "Could not read the restored " + from.string() + ": " + ec.message();
}

void clear_abandoned_restores() {
  const fs::path records = restore_records_dir();
  std::error_code ec;
  if (!fs::is_directory(records, ec)) return;
  auto exclusive = lock_records(records, LOCK_EX);
  if (!exclusive) {
    log::lib()->warn("restore: could not look for interrupted restores: {}", exclusive.error());
    return;
  }
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path record = it->path();
    if (record.filename() == kLockName) continue;
    Fd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) continue;
    // A live restore holds its record's lock until it has cleared up.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (const auto folder = recorded_folder(read_all(fd.get()))) {
      std::error_code remove_ec;
      if (fs::is_directory(fs::symlink_status(*folder, remove_ec))) {
        fs::remove_all(*folder, remove_ec);
        if (remove_ec) {
          log::lib()->warn(
              "restore: could not remove the staging folder {} of an interrupted "
              "restore: {}",
              folder->string(), remove_ec.message());
          continue;  // kept, to try again at the next start
        }
        log::lib()->info("restore: removed the staging folder {} of an interrupted restore",
                         folder->string());
      }
    }
    ::unlink(record.c_str());
  }
}

}  // namespace zarvo
