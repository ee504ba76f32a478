// Restores against real restic and a private SFTP server on 127.0.0.1: the entry the user chose
// and nothing else comes back, a missing snapshot or entry is an error, and a restore killed at
// any moment leaves every file whole.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/restore_staging.h"
#include "command_fixture.h"
#include "lib/commands/backup_commands.h"
#include "lib/commands/setup_commands.h"
#include "lib/commands/snapshot_commands.h"
#include "sshd_fixture.h"

extern char** environ;

namespace zarvo::test {
namespace {
namespace fs = std::filesystem;
using lib::commands::Reply;
using Tree = std::map<std::string, std::string>;  // relative path -> content

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SharedSshdEnvironment);

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

// Every regular file below `dir`, by its path relative to `dir`.
Tree tree(const fs::path& dir) {
  Tree files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return files;
}

bool is_at_or_below(const std::string& path, const std::string& entry) {
  return path == entry || path.rfind(entry + "/", 0) == 0;
}

// Staging folders anywhere below `dir`.
std::vector<fs::path> staging_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind(kStagingPrefix, 0) == 0) found.push_back(e.path());
  return found;
}

class RestoreOverSftp : public ::testing::Test, public CommandFixture {
 protected:
  RestoreOverSftp() {
    use_real_restic();
    repo_ = shared_sshd().fresh_remote_dir();
  }

  // Sets up a repository and backs up `root`; the id of the snapshot.
  std::string back_up(const fs::path& root) {
    EXPECT_EQ(reply_text(lib::commands::setup_connect(
                  app(), shared_sshd().host(), shared_sshd().user(), shared_sshd().port(),
                  repo_->path().string(), shared_sshd().password(), std::string(kResticPassword))),
              "null");
    EXPECT_TRUE(update_config(config, [&](AppConfig& c) { c.folders = {root.string()}; }).ok());
    EXPECT_EQ(reply_text(lib::commands::backup_now(app())), "null");
    EXPECT_TRUE(wait_for(
        [&] { return events.events_named("status://changed").size() == 3 && !runtime.running; },
        std::chrono::seconds(180)));
    EXPECT_EQ(config_snapshot(config).last_status, LastStatus::kOk);
    const Reply snapshots = lib::commands::list_snapshots(app());
    if (!snapshots.ok() || snapshots->size() != 1) {
      ADD_FAILURE() << "no snapshot";
      return "";
    }
    return (*snapshots)[0]["id"].get<std::string>();
  }

  Reply restore(const std::string& id, const std::string& include, const std::string& target) {
    return lib::commands::restore_path(app(), id, include, target);
  }

  ScopedEnv host_{"HOSTNAME", "zarvo-restore"};
  std::unique_ptr<RemoteDir> repo_;
};

// Names that restic's pattern matcher reads as more than themselves. Each is restored in
// place and elsewhere; a sibling that the name, read as a pattern, would match must keep its
// newer content.
TEST_F(RestoreOverSftp, SpecialNamesRestoreExactlyTheChosenEntry) {
  TempDir source;
  const fs::path root = source.path() / "data";
  const std::vector<std::string> files = {
      "report[1].txt",
      "report1.txt",
      "notes?.txt",
      "notesA.txt",
      "x*.txt",
      "x-keep.txt",
      "back\\slash.txt",
      "backslash.txt",
      "!bang.txt",
      "bang.txt",
      "**",
      "a**b",
      "ab",
      "[",
      "]",
      "\\",
      "-dash",
      "Photos [2019]/p.txt",
      "Photos 0/p.txt",
      "Photos 2/p.txt",
      "Zoë 日本 ü.txt",
  };
  const std::vector<std::string> chosen = {
      "report[1].txt",
      "notes?.txt",
      "x*.txt",
      "back\\slash.txt",
      "!bang.txt",
      "**",
      "a**b",
      "[",
      "]",
      "\\",
      "Photos [2019]",
      "Zoë 日本 ü.txt",
  };
  auto version = [](int v, const std::string& name) {
    return "v" + std::to_string(v) + " " + name + std::string(100, static_cast<char>('a' + v));
  };
  for (const std::string& f : files) put(root / f, version(1, f));
  const std::string id = back_up(root);
  ASSERT_FALSE(id.empty());
  for (const std::string& f : files) put(root / f, version(2, f));

  for (const std::string& entry : chosen) {
    SCOPED_TRACE(entry);
    const std::string include = (root / entry).string();
    Tree snapshot_part;
    for (const std::string& f : files)
      if (is_at_or_below(f, entry)) snapshot_part[f] = version(1, f);

    // Elsewhere: the entry alone, below the target as restic recreates the path.
    TempDir elsewhere;
    ASSERT_EQ(reply_text(restore(id, include, elsewhere.path().string())), "null");
    Tree copied;
    for (const auto& [path, content] : tree(elsewhere.path()))
      copied[fs::relative(fs::path("/") / path, root).string()] = content;
    EXPECT_EQ(copied, snapshot_part);

    // In place: the entry as it was, every sibling as it is.
    ASSERT_EQ(reply_text(restore(id, include, "")), "null");
    Tree expected;
    for (const std::string& f : files) expected[f] = version(is_at_or_below(f, entry) ? 1 : 2, f);
    EXPECT_EQ(tree(root), expected);
    EXPECT_TRUE(staging_folders(source.path()).empty());
    for (const auto& [f, content] : snapshot_part) put(root / f, version(2, f));
  }
}

TEST_F(RestoreOverSftp, MissingSnapshotOrEntryIsAnError) {
  TempDir source;
  const fs::path root = source.path() / "data";
  put(root / "a.txt", "a");
  const std::string id = back_up(root);
  ASSERT_FALSE(id.empty());

  // restic says "Ignoring …: no matching ID found" and ends with exit code 0.
  EXPECT_EQ(reply_text(lib::commands::list_dir(app(), "deadbeef", root.string())),
            "error: Snapshot deadbeef not found.");
  const Reply listed = parsed(lib::commands::list_dir(app(), id, root.string()));
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), 1u);

  // restic restores nothing for an include that is not in the snapshot, and ends well.
  const std::string missing = (root / "b.txt").string();
  TempDir elsewhere;
  for (const std::string& target : {std::string(), elsewhere.path().string()}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(reply_text(restore(id, missing, target)),
              "error: " + missing + " not found in snapshot " + id + ".");
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(staging_folders(source.path()).empty());
}

// The restore body in a process of its own, in a process group with its restic, so that a
// kill -9 of the group is a kill of the program and its restic.
class RestoreChild {
 public:
  explicit RestoreChild(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ZARVO_TEST_SFTP_PASSWORD=" + shared_sshd().password());
    std::vector<char*> argv{const_cast<char*>(ZARVO_RESTORE_CHILD)}, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, ZARVO_RESTORE_CHILD, nullptr, &attr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~RestoreChild() {
    if (pid_ > 0) {
      kill();
      wait();
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void kill() { ::killpg(pid_, SIGKILL); }
  // The exit status once it has ended.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    // Whatever else was in the group (restic) goes with it.
    ::killpg(pid_, SIGKILL);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Calls `start`, then waits for the first entry of `dir` to be replaced, created or written, or
// for the deadline; true when one was.
bool wait_for_change_in(const fs::path& dir, std::chrono::milliseconds timeout,
                        const std::function<void()>& start) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB);
  start();
  pollfd p{fd, POLLIN, 0};
  const bool got = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  ::close(fd);
  return got;
}

// kill -9 of the program and its restic at several points of an in-place restore: each file
// is afterwards its old content or the snapshot's, never anything else, and a file that was
// identical to the snapshot is still identical. The next start clears what the restore left.
TEST_F(RestoreOverSftp, KilledRestoreLeavesEveryFileWhole) {
  TempDir source;
  const fs::path root = source.path() / "data";
  constexpr int kSmall = 300;
  auto small = [](int i, int v) { return "small " + std::to_string(i) + " v" + std::to_string(v); };
  fs::create_directories(root);
  write_random_file(root / "big.bin", 24 << 20, 1);
  write_random_file(root / "same.bin", 8 << 20, 3);
  for (int i = 0; i < kSmall; ++i) {
    put(root / "small" / ("f" + std::to_string(i)), small(i, 1));
    put(root / "kept" / ("g" + std::to_string(i)), small(i, 1));
  }
  const std::string id = back_up(root);
  ASSERT_FALSE(id.empty());
  const Tree snapshot = tree(root);

  // The newer content: big.bin and small/ change, same.bin and kept/ stay identical.
  auto make_newer = [&] {
    write_random_file(root / "big.bin", 24 << 20, 2);
    for (int i = 0; i < kSmall; ++i) put(root / "small" / ("f" + std::to_string(i)), small(i, 2));
  };
  make_newer();
  const Tree newer = tree(root);

  const std::vector<std::string> child_args = {shared_sshd().host(),
                                               std::to_string(shared_sshd().port()),
                                               shared_sshd().user(),
                                               repo_->path().string(),
                                               id,
                                               root.string(),
                                               ""};
  const auto deadline = test::scaled(std::chrono::seconds(180));
  // The points are told by what any restore does, wherever it writes.
  auto staged = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(source.path()))
      if (e.path().filename().string().rfind(kStagingPrefix, 0) == 0) return e.path();
    return std::nullopt;
  };
  auto identity = [](const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return std::make_pair(st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  };
  struct Point {
    const char* name;
    // Returns once the point is reached; false when it never was.
    std::function<bool(RestoreChild&)> reach;
  };
  const std::vector<Point> points = {
      {"restic started",
       [&](RestoreChild& child) {
         return wait_for(
             [&] {
               for (const ProcessEntry& p : list_processes())
                 if (p.ppid == child.pid() && p.comm == "restic") return true;
               return false;
             },
             deadline);
       }},
      {"restic writing the big file",
       [&](RestoreChild&) {
         const auto before = identity(root / "big.bin");
         return wait_for(
             [&] {
               const auto s = staged();
               std::error_code ec;
               if (s && fs::file_size(*s / root.relative_path() / "big.bin", ec) > 0 && !ec)
                 return true;
               return identity(root / "big.bin") != before;
             },
             deadline);
       }},
      {"small files being replaced", nullptr},
  };

  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    bool reached = false;
    if (point.reach) {
      RestoreChild child(child_args);
      ASSERT_TRUE(child.started());
      reached = point.reach(child);
      child.kill();
      child.wait();
    } else {
      std::unique_ptr<RestoreChild> child;
      reached = wait_for_change_in(root / "small", deadline,
                                   [&] { child = std::make_unique<RestoreChild>(child_args); });
      child->kill();
      child->wait();
    }
    EXPECT_TRUE(reached);

    const Tree now = tree(root);
    int old_files = 0, restored = 0;
    ASSERT_EQ(now.size(), snapshot.size());
    for (const auto& [path, content] : now) {
      if (content == newer.at(path) && content != snapshot.at(path)) {
        ++old_files;
      } else if (content == snapshot.at(path)) {
        ++restored;
      } else {
        ADD_FAILURE() << path << " is neither its old content nor the snapshot's";
      }
    }
    std::printf("killed at \"%s\": %d files old, %d as in the snapshot\n", point.name, old_files,
                restored);

    // The next start clears the staging folder and its record.
    clear_abandoned_restores();
    EXPECT_TRUE(staging_folders(source.path()).empty());
    EXPECT_TRUE(fs::is_empty(restore_records_dir()) ||
                (std::distance(fs::directory_iterator(restore_records_dir()),
                               fs::directory_iterator()) == 1 &&
                 fs::exists(restore_records_dir() / ".lock")));
    make_newer();
  }

  // Not killed: everything as in the snapshot.
  RestoreChild child(child_args);
  ASSERT_TRUE(child.started());
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(tree(root), snapshot);
  EXPECT_TRUE(staging_folders(source.path()).empty());
}

}  // namespace
}  // namespace zarvo::test
