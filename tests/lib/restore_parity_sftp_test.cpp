// The program's restore against restic's own, case by case: the same normal user, the same
// snapshot over the real sshd, the same starting state, and afterwards the same tree (entries,
// content, mode, modification times, link targets) and a null answer. The home lies on a file
// system of its own whose root only root may write, as /home does on a desktop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sshd_fixture.h"
#include "user_home.h"

namespace zarvo::test {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SharedSshdEnvironment);

struct ParityCase {
  const char* name;
  // bash as the user in the home: the tree that is backed up.
  std::string setup;
  // bash as the user in the home after the backup: the state both restores start from.
  std::string change;
  // The entry, relative to the home ("" for the home itself).
  std::string include;
  // Where to: "" for in place, else a folder relative to the home.
  std::string target;
  // Root's part of the change, before the user's: a mount.
  std::function<void(UserHome&)> as_root = nullptr;
};

// A path of over 2,100 characters: ten folders of 220 characters each.
const std::string kDeep =
    R"sh(deep=deep; for i in $(seq 10); do deep=$deep/$(printf 'd%.0s' $(seq 220)); done
)sh";

const std::vector<ParityCase>& cases() {
  static const std::vector<ParityCase> all = {
      {"the home folder, whose parent the user cannot write",
       "mkdir -p docs/sub; echo a > docs/a.txt; echo b > docs/sub/b.txt; echo t > top.txt\n"
       "chmod 0750 docs; ln -s docs/a.txt link",
       "echo changed > docs/a.txt; rm docs/sub/b.txt; echo mine > mine.txt; chmod 0755 docs\n"
       "rm link",
       "", ""},
      {"read-only folders merged into read-only folders",
       "mkdir -p ro/inner; echo r > ro/r.txt; echo i > ro/inner/i.txt; chmod 0555 ro/inner ro",
       "chmod u+w ro ro/inner; echo r2 > ro/r.txt; echo i2 > ro/inner/i.txt; echo x > ro/extra\n"
       "chmod 0555 ro/inner ro",
       "ro", ""},
      {"read-only folders and files that are gone",
       "mkdir -p ro/inner; echo r > ro/r.txt; echo i > ro/inner/i.txt; echo f > ro/f.txt\n"
       "chmod 0444 ro/f.txt; chmod 0555 ro/inner ro",
       "chmod -R u+w ro; rm -rf ro", "ro", ""},
      {"folders over folders, with what only the destination holds",
       "mkdir -p tree/a/b tree/c; echo 1 > tree/a/b/f1; echo 2 > tree/a/f2; echo 3 > tree/c/f3",
       "echo 1new > tree/a/b/f1; rm tree/a/f2; echo mine > tree/a/mine; mkdir tree/c/own\n"
       "echo o > tree/c/own/o",
       "tree", ""},
      {"a link in place of a folder", "mkdir linked; echo l > linked/l.txt; chmod 0750 linked",
       "mv linked real; ln -s real linked; echo l2 > real/l.txt; echo own > real/own.txt", "linked",
       ""},
      {"a mount point inside the folder",
       "mkdir -p vol/mnt/d; echo m > vol/mnt/m.txt; echo d > vol/mnt/d/x.txt; echo v > vol/v.txt\n"
       "chmod 0750 vol/mnt",
       "echo m2 > vol/mnt/m.txt; echo v2 > vol/v.txt", "vol", "",
       [](UserHome& user) { user.mount_at(user.home() / "vol" / "mnt"); }},
      {"a folder that is a mount point",
       "mkdir -p vol/mnt/d; echo m > vol/mnt/m.txt; echo d > vol/mnt/d/x.txt",
       "echo m2 > vol/mnt/m.txt; mkdir -p vol/mnt/d; echo d2 > vol/mnt/d/x.txt", "vol/mnt", "",
       [](UserHome& user) { user.mount_at(user.home() / "vol" / "mnt"); }},
      {"a file at the end of a path of over 2,100 characters",
       kDeep + "mkdir -p $deep; echo deep > $deep/f.txt", kDeep + "echo changed > $deep/f.txt",
       "deep/" +
           [] {
             std::string path;
             for (int i = 0; i < 10; ++i) path += std::string(220, 'd') + "/";
             return path;
           }() +
           "f.txt",
       ""},
      {"a single file in a folder the user cannot write",
       "mkdir rodir; echo f > rodir/f.txt; chmod 0555 rodir",
       "chmod u+w rodir; echo f2 > rodir/f.txt; echo x > rodir/x; chmod 0555 rodir", "rodir/f.txt",
       ""},
      {"a file on a file system where the user can write no folder",
       "mkdir vol; echo f > vol/f.txt", "echo f2 > vol/f.txt", "vol/f.txt", "",
       [](UserHome& user) {
         user.mount_at(user.home() / "vol", false);
         const fs::path file = user.home() / "vol" / "f.txt";
         write_file(file, "");
         ASSERT_EQ(::chown(file.c_str(), user.uid(), static_cast<gid_t>(-1)), 0);
         // The same time in both runs for a folder that neither restore can touch.
         const struct timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.parent_path().c_str(), times, 0), 0);
       }},
      {"elsewhere, into a new folder named with a trailing slash",
       "mkdir -p docs/sub; echo a > docs/a.txt; echo b > docs/sub/b.txt", "", "docs", "out/new/"},
      {"elsewhere, into a folder that holds the path already",
       "mkdir -p docs/sub; echo a > docs/a.txt; echo b > docs/sub/b.txt",
       "mkdir -p \"out$PWD\"; cp -a docs \"out$PWD/\"; echo changed > \"out$PWD/docs/a.txt\"\n"
       "echo mine > \"out$PWD/docs/mine\"",
       "docs", "out"},
  };
  return all;
}

class RestoreParity : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Every time in the home set to one moment, so that both starting states are the same.
  void set_times(const char* when) {
    ASSERT_EQ(user_.sh(std::string("find . -exec touch -h -d '") + when + "' {} + || true"), 0);
  }

  void start_from(const ParityCase& c, bool back_up) {
    user_.reset();
    std::string out;
    ASSERT_EQ(user_.sh(c.setup, &out), 0) << out;
    set_times("2020-01-02 03:04:05");
    if (back_up) {
      ASSERT_EQ(user_.restic(repo_->path(), {"init"}, &out), 0) << out;
      ASSERT_EQ(user_.restic(repo_->path(), {"backup", user_.home().string()}, &out), 0) << out;
    }
    if (c.as_root) c.as_root(user_);
    if (!c.change.empty()) {
      ASSERT_EQ(user_.sh(c.change, &out), 0) << out;
    }
    set_times("2021-06-07 08:09:10");
  }

  UserHome user_;
  std::unique_ptr<RemoteDir> repo_ = shared_sshd().fresh_remote_dir();
};

TEST_P(RestoreParity, TreeIsRestics) {
  const ParityCase& c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  const std::string include =
      c.include.empty() ? user_.home().string() : (user_.home() / c.include).string();
  const std::string target = c.target.empty() ? "/" : (user_.home() / c.target).string();

  ASSERT_NO_FATAL_FAILURE(start_from(c, true));
  std::string out;
  ASSERT_EQ(user_.restic(repo_->path(),
                         {"restore", "latest", "--target", target, "--include", include}, &out),
            0)
      << out;
  // The folders that a restore elsewhere makes, and the home they are made in, take the time
  // of the restore, which differs from one restore to the next.
  auto made_now = [&](Tree tree) {
    if (c.target.empty()) return tree;
    tree[""].mtime_ns = 0;
    for (fs::path p = fs::path(c.target).lexically_normal(); !p.empty(); p = p.parent_path()) {
      if (p.filename().empty()) continue;
      if (tree.contains(p.string())) tree[p.string()].mtime_ns = 0;
    }
    return tree;
  };
  const Tree restics = made_now(capture_tree(user_.home()));

  ASSERT_NO_FATAL_FAILURE(start_from(c, false));
  EXPECT_EQ(user_.restore(ZARVO_RESTORE_CHILD, repo_->path(), "latest", include,
                          c.target.empty() ? "" : target),
            "null");
  EXPECT_EQ(tree_diff(restics, made_now(capture_tree(user_.home()))), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreParity, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = cases()[info.param].name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace zarvo::test
