// Restores against real restic and a private SFTP server on 127.0.0.1: the entry the user chose
// and nothing else comes back, a missing snapshot or entry is an error; and, as a normal user, a
// restore killed at any moment leaves every file whole, a damaged pack costs only its file, and a
// backup during a restore stores none of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "user_home.h"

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

  // The restore's answer, once what it replaced is removed too (which it does after answering):
  // its record is gone then.
  Reply restore(const std::string& id, const std::string& include, const std::string& target) {
    Reply reply = lib::commands::restore_path(app(), id, include, target);
    EXPECT_TRUE(wait_for([] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(restore_records_dir(), ec))
        if (e.path().filename() != ".lock") return false;
      return true;
    }));
    return reply;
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
    std::string text = "v";
    text.append(std::to_string(v)).append(" ").append(name);
    return text.append(100, static_cast<char>('a' + v));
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

// The restic that a restore started as `pid` runs, once there is one.
std::optional<int> restic_of(pid_t pid) {
  for (const ProcessEntry& p : list_processes())
    if (p.ppid == pid && p.comm == "restic") return p.pid;
  return std::nullopt;
}

// Ends a process group started by UserHome::start, and waits for its leader; the exit status.
int end_group(pid_t pid, bool kill) {
  if (kill) ::killpg(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::killpg(pid, SIGKILL);  // whatever else was in the group (restic) goes with it
  return status;
}

// Each file's content, by path below the home.
std::map<std::string, std::string> contents(const fs::path& home) {
  std::map<std::string, std::string> files;
  for (const auto& [path, node] : capture_tree(home))
    if (node.kind == 'f') files[path] = node.data;
  return files;
}

// A normal user's restores in place, from a snapshot that restic made of the user's home.
class RestoreAsUser : public ::testing::Test, public CommandFixture {
 protected:
  RestoreAsUser() {
    use_real_restic();
    EXPECT_EQ(user_.restic(repo_->path(), {"init"}), 0);
  }

  void as_user(const std::string& script) {
    std::string out;
    ASSERT_EQ(user_.sh(script, &out), 0) << out;
  }
  void back_up() {
    std::string out;
    ASSERT_EQ(user_.restic(repo_->path(), {"backup", user_.home().string()}, &out), 0) << out;
  }
  // The newest snapshot's id. A restore names its snapshot by id, as the page does: "latest"
  // would name another one when a run is tried again after a backup.
  std::string latest_id() const {
    std::string out;
    EXPECT_EQ(user_.restic(repo_->path(), {"snapshots", "--json", "--latest", "1"}, &out), 0);
    const auto list = nlohmann::json::parse(out, nullptr, false);
    if (!list.is_array() || list.empty()) return "latest";
    return list.back().value("id", "latest");
  }
  std::vector<std::string> restore_args(const std::string& include) const {
    return user_.restore_argv(ZARVO_RESTORE_CHILD, repo_->path(), latest_id(), include, "");
  }
  // The staging folder a restore made in the home, when there is one.
  std::optional<fs::path> staged() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(user_.home(), ec))
      if (e.path().filename().string().rfind(kStagingPrefix, 0) == 0) return e.path();
    return std::nullopt;
  }
  // The next start, as the user: nothing of a restore is left, and no record but the lock.
  void clear_as_next_start_does() {
    EXPECT_EQ(user_.run({ZARVO_RESTORE_CHILD, "--clear"}), 0);
    EXPECT_FALSE(staged()) << staged()->string();
    std::size_t records = 0;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(user_.work() / "state" / "com.zarvo.backup" / "restores", ec))
      if (e.path().filename() != ".lock") ++records;
    EXPECT_EQ(records, 0u);
  }

  UserHome user_;
  std::unique_ptr<RemoteDir> repo_ = shared_sshd().fresh_remote_dir();
};

// kill -9 of the program and its restic at several points of an in-place restore: each file
// is afterwards its old content or the snapshot's, never anything else, and a file that was
// identical to the snapshot is still identical. The next start clears what the restore left,
// read-only folders included, and gives each folder back its mode.
TEST_F(RestoreAsUser, KilledRestoreLeavesEveryFileWhole) {
  as_user(R"sh(mkdir -p data/small data/kept data/ro
head -c 25165824 /dev/urandom > data/big.bin; head -c 8388608 /dev/urandom > data/same.bin
for i in $(seq 0 299); do echo "small $i v1" > data/small/f$i; echo "kept $i" > data/kept/g$i; done
for i in $(seq 0 49); do echo "ro $i v1" > data/ro/r$i; done
chmod 0555 data/ro)sh");
  back_up();
  const auto snapshot = contents(user_.home());
  // The newer content: big.bin, small/ and ro/ change, same.bin and kept/ stay identical.
  const std::string make_newer = R"sh(head -c 25165824 /dev/urandom > data/big.bin
for i in $(seq 0 299); do echo "small $i v2" > data/small/f$i; done
chmod u+w data/ro; for i in $(seq 0 49); do echo "ro $i v2" > data/ro/r$i; done; chmod 0555 data/ro)sh";
  as_user(make_newer);
  const fs::path data = user_.home() / "data";
  const std::string include = data.string();
  const auto deadline = scaled(std::chrono::seconds(180));

  struct Point {
    const char* name;
    // Returns once the point is reached; false when it never was.
    std::function<bool(pid_t)> reach;
  };
  const std::vector<Point> points = {
      {"restic started",
       [&](pid_t pid) { return wait_for([&] { return !!restic_of(pid); }, deadline); }},
      {"restic writing the big file",
       [&](pid_t) {
         return wait_for(
             [&] {
               const auto s = staged();
               std::error_code ec;
               return s && fs::file_size(*s / data.relative_path() / "big.bin", ec) > 0 && !ec;
             },
             deadline);
       }},
      {"small files being replaced", nullptr},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    const auto newer = contents(user_.home());
    bool reached = false;
    pid_t pid = -1;
    if (point.reach) {
      pid = user_.start(restore_args(include), UserHome::restore_env());
      ASSERT_GT(pid, 0);
      reached = point.reach(pid);
    } else {
      reached = wait_for_change_in(data / "small", deadline, [&] {
        pid = user_.start(restore_args(include), UserHome::restore_env());
      });
    }
    end_group(pid, true);
    EXPECT_TRUE(reached);

    const auto now = contents(user_.home());
    int old_files = 0, restored = 0;
    for (const auto& [path, content] : now) {
      if (path.rfind(kStagingPrefix, 0) == 0) continue;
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
    clear_as_next_start_does();
    EXPECT_EQ(fs::status(data / "ro").permissions(), fs::perms(0555));
    as_user(make_newer);
  }

  // Not killed: everything as in the snapshot.
  const pid_t pid = user_.start(restore_args(include), UserHome::restore_env());
  const int status = end_group(pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(contents(user_.home()), snapshot);
  EXPECT_FALSE(staged());
}

// One pack of the repository is damaged: restic restores every other file and names that one;
// the program puts all it restored in place, and the damaged file keeps its old content.
TEST_F(RestoreAsUser, DamagedPackCostsOnlyItsFile) {
  as_user("mkdir data; for i in $(seq 0 49); do echo \"f$i v1\" > data/f$i.txt; done");
  back_up();
  const fs::path packs = repo_->path() / "data";
  std::set<fs::path> before;
  for (const auto& e : fs::recursive_directory_iterator(packs))
    if (e.is_regular_file()) before.insert(e.path());
  as_user("head -c 3145728 /dev/urandom > data/f43.bin");
  back_up();
  const auto snapshot = contents(user_.home());
  int damaged = 0;
  for (const auto& e : fs::recursive_directory_iterator(packs)) {
    // The new file's data pack, not the small pack of the folder's new tree.
    if (!e.is_regular_file() || before.contains(e.path()) || e.file_size() < (1u << 20)) continue;
    std::fstream pack(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    pack.seekp(static_cast<std::streamoff>(e.file_size() / 2));
    pack.write(std::string(64, '\x5a').data(), 64);
    ++damaged;
  }
  ASSERT_GT(damaged, 0);
  as_user("for i in $(seq 0 49); do echo \"f$i v2\" > data/f$i.txt; done; echo old > data/f43.bin");

  const std::string bad = (user_.home() / "data" / "f43.bin").string();
  const std::string reply = user_.restore(ZARVO_RESTORE_CHILD, repo_->path(), "latest",
                                          (user_.home() / "data").string(), "");
  EXPECT_EQ(reply.rfind("error: Restored 50 entries; 1 could not be restored: " + bad + " (", 0),
            0u)
      << reply;
  auto expected = snapshot;
  expected["data/f43.bin"] = "old\n";
  EXPECT_EQ(contents(user_.home()), expected);
  EXPECT_FALSE(staged());
}

// A backup that runs while a restore is under way stores nothing of the restore.
TEST_F(RestoreAsUser, BackupDuringARestoreStoresNoStagingFolder) {
  as_user("mkdir data; head -c 33554432 /dev/urandom > data/big.bin; echo a > data/a.txt");
  back_up();
  as_user("echo changed > data/a.txt");
  const pid_t pid =
      user_.start(restore_args((user_.home() / "data").string()), UserHome::restore_env());
  ASSERT_GT(pid, 0);
  // Held while its staging folder holds part of what it restores.
  std::optional<int> restic;
  ASSERT_TRUE(wait_for(
      [&] {
        restic = restic_of(pid);
        const auto s = staged();
        std::error_code ec;
        return restic && s &&
               fs::file_size(*s / user_.home().relative_path() / "data" / "big.bin", ec) > 0;
      },
      scaled(std::chrono::seconds(180))));
  ::kill(*restic, SIGSTOP);

  configure(Connection{shared_sshd().host(), shared_sshd().user(), shared_sshd().port(),
                       repo_->path().string()},
            shared_sshd().password(), {user_.home().string()});
  EXPECT_TRUE(backup_and_wait(scaled(std::chrono::seconds(120))));
  EXPECT_EQ(config_snapshot(config).last_status, LastStatus::kOk);
  std::string listing;
  ASSERT_EQ(user_.restic(repo_->path(), {"ls", "latest"}, &listing), 0) << listing;
  EXPECT_NE(listing.find("/data/a.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(kStagingPrefix), std::string::npos) << listing;

  ::kill(*restic, SIGCONT);
  const int status = end_group(pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(user_.home() / "data" / "a.txt"), "a\n");
}

}  // namespace
}  // namespace zarvo::test
