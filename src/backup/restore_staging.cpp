#include "backup/restore_staging.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "backup/restore_files.h"
#include "backup/restore_records.h"
#include "common/log.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using namespace restore_files;
using namespace restore_records;

Error prepare_failed(const std::string& why) {
  return make_error("Could not prepare the restore: " + why);
}

// `path` without a trailing "/" (the root stays "/").
fs::path without_trailing_slash(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

Result<RestoreStaging::Plan> RestoreStaging::prepare(const fs::path& destination,
                                                     const fs::path& entry) {
  std::unique_ptr<RestoreStaging> staging(new RestoreStaging);
  staging->destination_ = without_trailing_slash(fs::absolute(destination).lexically_normal());
  staging->entry_ = entry;
  std::error_code ec;
  // The first folder made here, removed again when nothing is placed, as restic makes none
  // when nothing matched.
  for (fs::path p = staging->destination_; !fs::exists(fs::symlink_status(p, ec));
       p = p.parent_path())
    staging->made_ = p;
  // Made as restic makes them: for the user alone.
  if (!staging->made_.empty()) {
    fs::path p = staging->made_.parent_path();
    for (const fs::path& part : staging->destination_.lexically_relative(p)) {
      p /= part;
      if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return prepare_failed(p.string() + ": " + errno_text(errno));
    }
  }

  // The folders on the entry's way that are there, as restic finds them (following links).
  std::vector<fs::path> way = {staging->destination_};
  struct stat st {};
  for (const fs::path& part : entry) {
    const fs::path next = way.back() / part;
    if (::stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    way.push_back(next);
  }
  if (::stat(way.back().c_str(), &st) != 0)
    return prepare_failed(way.back().string() + ": " + errno_text(errno));
  staging->device_ = st.st_dev;
  // The highest one on the entry's file system that the user can write: each rename then stays
  // on one file system, and the staged paths grow by no more than that folder's path.
  std::optional<fs::path> parent;
  for (auto it = way.rbegin(); it != way.rend(); ++it) {
    if (::stat(it->c_str(), &st) != 0 || st.st_dev != staging->device_) break;
    if (::access(it->c_str(), W_OK | X_OK) == 0) parent = *it;
  }
  Plan plan;
  if (!parent) {
    plan.straight_reason = "no folder on the file system of " + way.back().string() +
                           " can be written for a staging copy";
    return plan;
  }
  const std::size_t staged_length =
      (*parent / random_name()).native().size() + 1 + entry.native().size();
  if (staged_length >= PATH_MAX) {
    plan.straight_reason = "the path is too long for a staging copy";
    return plan;
  }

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
    staging->folder_ = *parent / name;
    if (::flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), folder_line(staging->folder_)) ||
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
  plan.staging = std::move(staging);
  return plan;
}

RestoreStaging::~RestoreStaging() {
  std::error_code ec;
  if (!removed_) clear();
  if (record_fd_ >= 0) ::close(record_fd_);
  if (!placed_ && !made_.empty()) {
    // Only empty folders go: fs::remove refuses the others.
    for (fs::path p = destination_; fs::remove(p, ec) && p != made_; p = p.parent_path()) {
    }
  }
}

bool RestoreStaging::remove_folders() {
  removed_ = true;
  bool all = true;
  std::vector<fs::path> folders;
  if (folder_made_) folders.push_back(folder_);
  for (const auto& [device, folder] : across_) folders.push_back(folder);
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!remove_tree(folder, ec)) {
      all = false;
      log::lib()->warn("restore: could not remove the staging folder {}: {}", folder.string(),
                       ec.message());
    }
  }
  // Folders widened by a placement that did not end: their modes as they were.
  for (const auto& [folder, mode] : opened_) (void)::chmod(folder.c_str(), mode);
  return all;
}

bool RestoreStaging::note(std::string_view line) {
  return write_all(record_fd_, line) && ::fsync(record_fd_) == 0;
}

bool RestoreStaging::holds_entry() const {
  std::error_code ec;
  if (entry_.empty()) return !fs::is_empty(folder_, ec) && !ec;
  return fs::exists(fs::symlink_status(folder_ / entry_, ec));
}

std::size_t RestoreStaging::leave_out(const std::vector<RestoreFailure>& failed) {
  std::set<std::string> seen;
  for (const RestoreFailure& f : failed) {
    const fs::path relative = fs::path(f.path).relative_path();
    if (!seen.insert(relative.native()).second) continue;
    // A folder stays: what restic restored inside it is put in place.
    const fs::path staged = folder_ / relative;
    struct stat st {};
    if (::lstat(staged.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(staged.c_str());
    failures_.push_back({(destination_ / relative).string(), f.reason});
  }
  return seen.size();
}

std::size_t RestoreStaging::count_entries() const {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) ++count;
  }
  return count;
}

std::vector<RestoreFailure> RestoreStaging::place() {
  placed_ = true;
  place_children(folder_, destination_, fs::path());
  // The widened folders that no snapshot metadata will set: their modes as they were.
  for (const auto& [folder, mode] : opened_) (void)::chmod(folder.c_str(), mode);
  opened_.clear();
  for (const auto& [folder, st] : merged_) apply_folder_metadata(folder, st);
  return std::move(failures_);
}

void RestoreStaging::clear() {
  if (remove_folders() && !record_.empty()) ::unlink(record_.c_str());
  // Removing a staging folder changed the times of the folder it was in.
  for (const auto& [folder, st] : merged_) {
    const bool held = folder == folder_.parent_path() ||
                      std::any_of(across_.begin(), across_.end(), [&](const auto& across) {
                        return folder == across.second.parent_path();
                      });
    if (held) apply_folder_metadata(folder, st);
  }
}

void RestoreStaging::place_children(const fs::path& from, const fs::path& to,
                                    const fs::path& below) {
  // restic may have made the staged folder read-only; its entries can only leave it writable.
  struct stat from_st {};
  if (::lstat(from.c_str(), &from_st) == 0 && (from_st.st_mode & S_IRWXU) != S_IRWXU)
    (void)::chmod(from.c_str(), from_st.st_mode | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path source = it->path();
    fs::path target = to / source.filename();
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      failures_.push_back({target.string(), errno_text(errno)});
      continue;
    }
    struct stat there {};
    if (S_ISDIR(st.st_mode)) {
      // restic restores into a folder that is there, also through a link to it.
      if (::stat(target.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) {
        place_children(source, target, below / source.filename());
        merged_.emplace_back(target, st);
        continue;
      }
    } else if (S_ISREG(st.st_mode) && ::lstat(target.c_str(), &there) == 0 &&
               S_ISLNK(there.st_mode) && ::stat(target.c_str(), &there) == 0 &&
               S_ISREG(there.st_mode)) {
      // restic writes a file through a link to a file that is there.
      std::error_code link_ec;
      const fs::path linked = fs::canonical(target, link_ec);
      if (!link_ec) target = linked;
    }
    put(source, target, st);
  }
  if (ec) failures_.push_back({to.string(), "could not read the restored folder: " + ec.message()});
}

void RestoreStaging::put(const fs::path& source, const fs::path& target, const struct stat& st) {
  // Moving a folder to another folder writes its "..": it must be writable for that.
  const bool widened = S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0 &&
                       ::chmod(source.c_str(), st.st_mode | S_IWUSR) == 0;
  int error = move_into_place(source, target, st);
  if ((error == EACCES || error == EPERM) && open_up(target.parent_path()))
    error = move_into_place(source, target, st);
  if (error == EXDEV) error = put_across(source, target);
  if ((error == EACCES || error == EPERM) && S_ISREG(st.st_mode)) {
    // A folder that the user cannot write, with a file in it that the user can: restic writes
    // such a file in place, and so does this, though not atomically.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (in.get() >= 0 && out.get() >= 0 && copy_content(in.get(), out.get())) {
      (void)::fchmod(out.get(), st.st_mode & 07777);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      (void)::futimens(out.get(), times);
      log::lib()->info("restore: {} written in place: its folder cannot be written",
                       target.string());
      error = 0;
    }
  }
  if (widened) (void)::chmod((error == 0 ? target : source).c_str(), st.st_mode & 07777);
  if (error != 0) failures_.push_back({target.string(), errno_text(error)});
}

// Renames one entry into place; 0 or the errno. An entry that is not a folder trades places
// with one there that is not a folder either: the old one goes to the staging folder, to be
// removed after the answer. Renamed over it instead, the file system would write each new file
// out before the rename, one file at a time, and free the old one at once.
int RestoreStaging::move_into_place(const fs::path& source, const fs::path& target,
                                    const struct stat& st) {
  struct stat old {};
  if (exchange_ && !S_ISDIR(st.st_mode) && ::lstat(target.c_str(), &old) == 0 &&
      !S_ISDIR(old.st_mode)) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      // A folder that took the old entry's place meanwhile goes back where it was.
      if (::lstat(source.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
        (void)::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        return EISDIR;
      }
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    exchange_ = false;  // a file system that cannot trade places: plain renames from now on
  }
  return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// An entry for another file system (a mount point below the destination) is copied into a
// staging folder on that file system first and renamed from there, so that it too appears whole.
int RestoreStaging::put_across(const fs::path& source, const fs::path& target) {
  const fs::path parent = target.parent_path();
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return errno;
  Result<fs::path> across = staging_on(parent, st.st_dev);
  if (!across) return EXDEV;
  const fs::path copy = *across / std::to_string(++across_count_);
  if (const int error = copy_entry(source, copy)) {
    std::error_code ec;
    remove_tree(copy, ec);
    return error;
  }
  if (::rename(copy.c_str(), target.c_str()) != 0) return errno;
  std::error_code ec;
  remove_tree(source, ec);
  return 0;
}

// The staging folder for `device`, made on first use in the highest folder above `folder` on
// that file system that the user can write.
Result<fs::path> RestoreStaging::staging_on(const fs::path& folder, dev_t device) {
  if (const auto it = across_.find(device); it != across_.end()) return it->second;
  std::optional<fs::path> parent;
  struct stat st {};
  for (fs::path p = folder; ::stat(p.c_str(), &st) == 0 && st.st_dev == device;
       p = p.parent_path()) {
    if (::access(p.c_str(), W_OK | X_OK) == 0) parent = p;
    if (p == p.parent_path()) break;
  }
  if (!parent) return make_error("no writable folder");
  const fs::path made = *parent / random_name();
  if (!note(folder_line(made))) return make_error(errno_text(errno));
  if (::mkdir(made.c_str(), 0700) != 0) return make_error(errno_text(errno));
  across_.emplace(device, made);
  return made;
}

// Widens a folder of the destination that the user owns but cannot write, for the placement;
// its mode is written down first, so that a killed restore's clean-up gives it back.
bool RestoreStaging::open_up(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & S_IRWXU) == S_IRWXU)
    return false;
  if (!note(mode_line(folder, st.st_mode))) return false;
  if (::chmod(folder.c_str(), st.st_mode | S_IRWXU) != 0) return false;
  opened_.emplace_back(folder, st.st_mode & 07777);
  return true;
}

}  // namespace zarvo
