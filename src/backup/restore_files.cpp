/*
 * Low-level POSIX helpers for putting restored entries in place. copy_entry recreates one entry (a
 * folder tree, a regular file, a link or another kind of node) under an existing parent, copies
 * content through copy_content, and then applies the entry's ownership, mode and times.
 * remove_tree deletes a tree, first giving each folder owner permissions so it can be emptied.
 * write_all and read_all loop over partial transfers and retry on EINTR.
 */
#include "backup/restore_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarvo::restore_files {

namespace fs = std::filesystem;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as a failure, like an error; otherwise the loop could spin
    // forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Stops at end of input or on any error other than EINTR, returning whatever was read up to
    // that point.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void apply_folder_metadata(const fs::path& to, const struct stat& st) {
  (void)::lchown(to.c_str(), st.st_uid, st.st_gid);
  (void)::chmod(to.c_str(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

namespace {

// The snapshot's metadata on a copied entry, without following a link.
void copy_metadata(int dir_fd, const char* name, const struct stat& st) {
  (void)::fchownat(dir_fd, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  // A link's own mode is skipped, because fchmodat with flags 0 would change the file the link
  // points to.
  if (!S_ISLNK(st.st_mode)) (void)::fchmodat(dir_fd, name, st.st_mode & 07777, 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(dir_fd, name, times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

bool copy_content(int from, int to) {
  for (;;) {
    // Copies up to 1 GiB per call in the kernel, and 0 means the input has ended. The null offsets
    // use and advance the files' own positions, so a fallback carries on where this copy stopped.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean this pair of files cannot use the kernel copy, for example across file
    // systems, so the read and write loop takes over. Any other error fails.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
  }
}

int copy_entry(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  const fs::path parent = to.parent_path();
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  const fs::path leaf = to.filename();
  const char* name = leaf.c_str();
  if (S_ISDIR(st.st_mode)) {
    // The folder starts as 0700 so its children can be created, and its real mode arrives with
    // copy_metadata once they exist.
    if (::mkdirat(dir.get(), name, 0700) != 0) return errno;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      if (const int error = copy_entry(it->path(), to / it->path().filename())) return error;
    }
    if (ec) return ec.value();
  } else if (S_ISREG(st.st_mode)) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return errno;
    // O_EXCL fails with EEXIST when anything already has that name, so no existing file is
    // overwritten and no link is followed.
    Fd out(::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return errno;
    if (!copy_content(in.get(), out.get())) return errno;
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(from, ec);
    if (ec) return ec.value();
    if (::symlinkat(link.c_str(), dir.get(), name) != 0) return errno;
  } else if (::mknodat(dir.get(), name, st.st_mode, st.st_rdev) != 0) {
    return errno;
  }
  // Metadata comes last, after a folder's children, so creating them neither resets the folder's
  // times nor is blocked by a read-only mode.
  copy_metadata(dir.get(), name, st);
  return 0;
}

bool remove_tree(const fs::path& path, std::error_code& ec) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // An entry that is already gone counts as removed.
    if (errno == ENOENT) return true;
    ec.assign(errno, std::generic_category());
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    // Giving the owner rwx lets an unreadable or unwritable folder still be listed and emptied.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(path.c_str(), st.st_mode | S_IRWXU);
    std::error_code it_ec;
    for (fs::directory_iterator it(path, it_ec), end; !it_ec && it != end; it.increment(it_ec)) {
      if (!remove_tree(it->path(), ec)) return false;
    }
    if (it_ec) {
      ec = it_ec;
      return false;
    }
    if (::rmdir(path.c_str()) != 0) {
      ec.assign(errno, std::generic_category());
      return false;
    }
    return true;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace zarvo::restore_files
