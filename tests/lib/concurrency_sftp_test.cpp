// The program never collides with itself: setups one at a time, a backup that outlives a reset
// or a new setup, the dashboard's reload while the backup's retention runs, and a long restore
// that holds back neither a backup's end nor the page's reads. Real restic over a private sshd
// on 127.0.0.1; needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/restic.h"
#include "command_fixture.h"
#include "config/secrets.h"
#include "lib/commands/backup_commands.h"
#include "lib/commands/config_commands.h"
#include "lib/commands/setup_commands.h"
#include "lib/commands/snapshot_commands.h"
#include "sshd_fixture.h"
#include "test_support.h"

namespace zarvo::test {
namespace {
namespace fs = std::filesystem;
using lib::commands::Reply;

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SharedSshdEnvironment);

std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The pid of a restic child of this process, or 0.
pid_t restic_child() {
  for (const ProcessEntry& p : list_processes())
    if (p.ppid == getpid() && p.comm == "restic") return p.pid;
  return 0;
}

bool logged_starting(const LogCapture& logs, const std::string& level, const std::string& prefix) {
  for (const LogRecord& r : logs.records())
    if (r.level == level && r.text.rfind(prefix, 0) == 0) return true;
  return false;
}

std::vector<std::string> lock_retries(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const LogRecord& r : logs.records())
    if (r.text.find("the repository is locked") != std::string::npos) out.push_back(r.text);
  return out;
}

class ConcurrencyOverSftp : public ::testing::Test, public CommandFixture {
 protected:
  ConcurrencyOverSftp() {
    use_real_restic();
    write_file(source_.path() / "a.txt", "alpha\n");
    write_file(source_.path() / "sub" / "b.txt", "beta\n");
  }

  Reply setup(const fs::path& repo, const std::string& restic_password, const lib::App& through) {
    return lib::commands::setup_connect(through, shared_sshd().host(), shared_sshd().user(),
                                        shared_sshd().port(), repo.string(),
                                        shared_sshd().password(), restic_password);
  }
  Reply setup(const fs::path& repo, const std::string& restic_password) {
    return setup(repo, restic_password, app());
  }

  // Sets up `repo` with one folder to back up; no backup has run.
  void configured_on(const fs::path& repo) {
    ASSERT_EQ(reply_text(setup(repo, "first key")), "null");
    ASSERT_TRUE(
        update_config(config, [&](AppConfig& c) { c.folders = {source_.path().string()}; }).ok());
  }

  // Starts a backup and stops its restic once it holds the repository's lock, so that the run
  // is surely still under way while the test acts; `resume` lets it go on.
  pid_t backup_held_at_lock(const fs::path& repo) {
    if (reply_text(lib::commands::backup_now(app())) != "null") return 0;
    pid_t restic = 0;
    if (!wait_for([&] { return entries(repo / "locks") > 0 && (restic = restic_child()); },
                  std::chrono::seconds(60)))
      return 0;
    return kill(restic, SIGSTOP) == 0 ? restic : 0;
  }
  // Runs `command` on a worker as the dispatcher does; the reply lands in `reply`.
  void spawn_command(std::optional<Reply>& reply, std::function<Reply()> command) {
    tasks.spawn([this, &reply, command = std::move(command)] {
      Reply r = command();
      std::lock_guard lock(replies_);
      reply = std::move(r);
    });
  }
  bool answered(const std::optional<Reply>& reply) {
    std::lock_guard lock(replies_);
    return reply.has_value();
  }

  std::mutex replies_;
  ScopedEnv cache_{"RESTIC_CACHE_DIR", (scenario() / "restic-cache").c_str()};
  ScopedEnv host_{"HOSTNAME", "zarvo-concurrency"};
  TempDir source_;
};

TEST_F(ConcurrencyOverSftp, TwoSetupsAtOnceMakeOneRepositoryThatWorks) {
  const auto repo = shared_sshd().fresh_remote_dir();
  std::optional<Reply> first, second;
  std::thread a([&] { first = setup(repo->path(), "one key"); });
  std::thread b([&] { second = setup(repo->path(), "one key"); });
  a.join();
  b.join();
  EXPECT_EQ(reply_text(*first), "null");
  EXPECT_EQ(reply_text(*second), "null");
  EXPECT_EQ(entries(repo->path() / "keys"), 1u) << "one repository, one key";
  EXPECT_EQ(reply_text(lib::commands::list_snapshots(app())), "[]");
}

// The old run's outcome and retention belong to the installation it started from; after a reset
// or a new setup it records nothing and prunes nothing, and the running flag is cleared.
TEST_F(ConcurrencyOverSftp, ABackupThatOutlivesAResetOrANewSetupRecordsNothing) {
  const struct {
    const char* name;
    bool new_setup;  // else a reset
  } cases[] = {{"reset", false}, {"setup of another repository", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repo = shared_sshd().fresh_remote_dir();
    const auto other = shared_sshd().fresh_remote_dir();
    configured_on(repo->path());
    const std::size_t statuses = events.events_named("status://changed").size();
    LogCapture logs;
    const pid_t restic = backup_held_at_lock(repo->path());
    ASSERT_NE(restic, 0) << "the backup's restic was not seen holding the lock";

    const Reply replaced =
        c.new_setup ? setup(other->path(), "second key") : lib::commands::reset_app(app());
    kill(restic, SIGCONT);
    EXPECT_EQ(reply_text(replaced), "null");
    ASSERT_TRUE(wait_for(
        [&] {
          return !runtime.running && events.events_named("status://changed").size() >= statuses + 3;
        },
        std::chrono::seconds(120)));

    const AppConfig now = config_snapshot(config);
    EXPECT_EQ(now.last_status, LastStatus::kNever);
    EXPECT_FALSE(now.last_backup.has_value());
    EXPECT_EQ(now.configured, c.new_setup);
    const std::optional<AppConfig> saved = saved_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, now);
    if (c.new_setup) {
      EXPECT_EQ(now.connection.path, other->path().string());
      EXPECT_EQ(secrets.get(kAccountRestic), "second key");
    }
    EXPECT_TRUE(logged_starting(logs, "warning", "backup outcome dropped"));
    EXPECT_FALSE(logged_starting(logs, "warning", "retention prune failed"));
    EXPECT_FALSE(logged_starting(logs, "info", "backup complete"));
    // The backup itself went through into the repository it started on.
    EXPECT_EQ(entries(repo->path() / "snapshots"), 1u);
  }
}

// Forwards every event, and on the run's "done" reloads the dashboard as the page does.
class ReloadingSink final : public EventSink {
 public:
  ReloadingSink(EventSink& inner, std::function<void()> on_done)
      : inner_(inner), on_done_(std::move(on_done)) {}
  // Runs on the backup's worker.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    Status sent = inner_.emit(event, payload);
    if (event == "backup://progress" && payload.value("phase", "") == "done") on_done_();
    return sent;
  }

 private:
  EventSink& inner_;
  std::function<void()> on_done_;
};

TEST_F(ConcurrencyOverSftp, ADashboardReloadDuringRetentionMeetsNoLock) {
  const auto repo = shared_sshd().fresh_remote_dir();
  configured_on(repo->path());

  std::mutex mutex;
  std::optional<Reply> snapshots, stats;
  lib::App page = app();
  ReloadingSink sink(events, [&] {
    tasks.spawn([&, page] {
      Reply r = lib::commands::list_snapshots(page);
      std::lock_guard lock(mutex);
      snapshots = std::move(r);
    });
    tasks.spawn([&, page] {
      Reply r = lib::commands::get_stats(page);
      std::lock_guard lock(mutex);
      stats = std::move(r);
    });
  });
  page.engine.events = &sink;

  LogCapture logs;
  ASSERT_EQ(reply_text(lib::commands::backup_now(page)), "null");
  ASSERT_TRUE(wait_for(
      [&] {
        std::lock_guard lock(mutex);
        return !runtime.running && snapshots && stats;
      },
      std::chrono::seconds(120)));

  EXPECT_EQ(lock_retries(logs), std::vector<std::string>{});
  EXPECT_FALSE(logged_starting(logs, "warning", "retention prune failed"));
  EXPECT_EQ(config_snapshot(config).last_status, LastStatus::kOk);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(snapshots->ok()) << snapshots->error();
  EXPECT_EQ((*snapshots)->size(), 1u);
  ASSERT_TRUE(stats->ok()) << stats->error();
  EXPECT_EQ((**stats)["snapshot_count"], 1);
}

// A restore whose restic is stopped stands for a restore that takes long. The
// backup that ends meanwhile does not wait for it: its retention is put off until the restore
// is over, and the page's reads answer at once.
TEST_F(ConcurrencyOverSftp, ALongRestoreHoldsBackNeitherABackupsEndNorThePagesReads) {
  const auto repo = shared_sshd().fresh_remote_dir();
  configured_on(repo->path());
  ASSERT_EQ(reply_text(lib::commands::backup_now(app())), "null");
  ASSERT_TRUE(wait_for(
      [&] { return !runtime.running && config_snapshot(config).last_status != LastStatus::kNever; },
      std::chrono::seconds(120)));
  ASSERT_EQ(config_snapshot(config).last_status, LastStatus::kOk);
  const Reply first = lib::commands::list_snapshots(app());
  ASSERT_TRUE(first.ok() && first->size() == 1u) << reply_text(first);
  const std::string snapshot = (*first)[0]["id"].get<std::string>();

  LogCapture logs;
  TempDir target;
  std::optional<Reply> restored;
  spawn_command(restored, [&, page = app()] {
    return lib::commands::restore_path(page, snapshot, (source_.path() / "a.txt").string(),
                                       target.path().string());
  });
  pid_t restore = 0;
  ASSERT_TRUE(wait_for([&] { return (restore = restic_child()) != 0; }, std::chrono::seconds(60)));
  ASSERT_EQ(kill(restore, SIGSTOP), 0);
  // Whatever fails below, the restore goes on before the fixture goes.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{restore};

  const std::size_t statuses = events.events_named("status://changed").size();
  ASSERT_EQ(reply_text(lib::commands::backup_now(app())), "null");
  const bool ended = wait_for(
      [&] {
        return !runtime.running && events.events_named("status://changed").size() >= statuses + 2;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(ended) << "the backup waited for the restore";
  const Reply status = lib::commands::get_status(app());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["running"], false);
  EXPECT_EQ((*status)["last_status"], "ok");

  // The dashboard's reload: a restic run each, about a second; the restore is still stopped.
  std::optional<Reply> snapshots, stats;
  spawn_command(snapshots, [page = app()] { return lib::commands::list_snapshots(page); });
  spawn_command(stats, [page = app()] { return lib::commands::get_stats(page); });
  EXPECT_TRUE(
      wait_for([&] { return answered(snapshots) && answered(stats); }, std::chrono::seconds(15)))
      << "the reads waited for the restore";
  EXPECT_FALSE(answered(restored));

  kill(restore, SIGCONT);
  ASSERT_TRUE(wait_for([&] { return answered(restored); }, std::chrono::seconds(120)));
  {
    std::lock_guard lock(replies_);
    EXPECT_EQ(reply_text(*restored), "null");
    if (ended) {
      ASSERT_TRUE(snapshots && snapshots->ok()) << reply_text(*snapshots);
      EXPECT_EQ((*snapshots)->size(), 2u) << "retention waits for the restore";
      ASSERT_TRUE(stats && stats->ok()) << reply_text(*stats);
    }
  }
  // Two snapshots of the same hour: the put-off retention keeps the newer once the repository
  // is free.
  EXPECT_TRUE(wait_for([&] { return entries(repo->path() / "snapshots") == 1u; },
                       std::chrono::seconds(120)));
  EXPECT_TRUE(wait_for([&] {
    const RepositoryGateState gate = repository_gate_state(config_snapshot(config));
    return gate.shared == 0 && !gate.exclusive;
  }));
  EXPECT_EQ(lock_retries(logs), std::vector<std::string>{});
  EXPECT_FALSE(logged_starting(logs, "warning", "retention prune failed"));
}

}  // namespace
}  // namespace zarvo::test
