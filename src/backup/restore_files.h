// The file operations of a restore's placement and clean-up, on plain descriptors and paths.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace zarvo::restore_files {

std::string errno_text(int error);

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

bool write_all(int fd, std::string_view text);
std::string read_all(int fd);

// The snapshot's owner, mode and times on a folder that was merged rather than renamed, as
// restic sets them on every folder it restores into. As restic does, mode and times follow a
// link (the owner does not), and a change it is not allowed to make is left undone: the contents
// stay as restored.
void apply_folder_metadata(const std::filesystem::path& to, const struct stat& st);

// Copies the content of one open file into another; false on a failure (errno says why).
bool copy_content(int from, int to);

// Copies the entry `from` (a file, link, folder with all below it, or special file) to the new
// name `to`, with its owner where allowed, its mode and its times. 0 or the errno of the first
// failure.
int copy_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `path` with all below it, also folders that restic made read-only: a folder is opened
// for its owner before its entries go.
bool remove_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace zarvo::restore_files
