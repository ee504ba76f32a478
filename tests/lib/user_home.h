// A normal user's side of the restore tests, which run as root: a home on a file system of its
// own whose root only root may write (as /home on a desktop), programs run as that user, and the
// tree as a restore test compares it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace zarvo::test {

class UserHome {
 public:
  // The home of the sshd fixture's user, empty; needs the shared sshd (its user and host key).
  UserHome();
  ~UserHome();  // unmounts what it mounted
  UserHome(const UserHome&) = delete;
  UserHome& operator=(const UserHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // A folder of the user's outside the home: caches, records, temporary files.
  const std::filesystem::path& work() const { return work_; }
  uid_t uid() const { return uid_; }

  // Runs `argv` as the user, with the user's environment and `env` on top, and waits for it;
  // its exit status, with its output in `output` when given.
  int run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          std::string* output = nullptr) const;
  // Starts it without waiting, in a process group of its own; the pid.
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) const;
  // A bash script as the user, in the home.
  int sh(const std::string& script, std::string* output = nullptr) const;

  // restic as the user against the shared sshd's repository `repo`, as restic's own user runs it.
  int restic(const std::filesystem::path& repo, const std::vector<std::string>& args,
             std::string* output = nullptr) const;

  // The program's restore (restore_child, at `child`) as the user, of `include` from the snapshot
  // `snapshot` of the shared sshd's `repo` into `target`: the command line and its environment,
  // for start(); restore() runs it and answers its reply.
  std::vector<std::string> restore_argv(const std::string& child, const std::filesystem::path& repo,
                                        const std::string& snapshot, const std::string& include,
                                        const std::string& target) const;
  static std::vector<std::string> restore_env();
  std::string restore(const std::string& child, const std::filesystem::path& repo,
                      const std::string& snapshot, const std::string& include,
                      const std::string& target) const;

  // Mounts a small file system on `folder` (which must exist), its root the user's or root's.
  void mount_at(const std::filesystem::path& folder, bool users = true);
  // Unmounts everything mounted below the home and leaves the home empty, with a fixed time.
  void reset();

 private:
  std::vector<std::string> environment(const std::vector<std::string>& extra) const;

  TempDir base_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path work_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<std::filesystem::path> mounts_;
};

// One entry as a restore test compares it: kind, mode, modification time, and the content (a
// digest for a large file) or the link's target.
struct TreeNode {
  char kind = '?';
  unsigned mode = 0;
  std::int64_t mtime_ns = 0;
  std::string data;
  bool operator==(const TreeNode&) const = default;
};
using Tree = std::map<std::string, TreeNode>;

// `root` itself (as "") and everything below it, by relative path.
Tree capture_tree(const std::filesystem::path& root);
// The entries in which two trees differ, one a line; "" when they are the same.
std::string tree_diff(const Tree& expected, const Tree& actual);

}  // namespace zarvo::test
