// A run cut short leaves its lock in the repository; the next command that needs the lock
// removes it (it is stale: its process is gone) and goes on, instead of failing for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "backup/backup_run.h"
#include "backup/repository.h"
#include "sftp_server.h"

namespace zarvo::test {
namespace {
namespace fs = std::filesystem;

// The pid of a child of this process named `comm`, or 0.
pid_t child_named(std::string_view comm) {
  for (const ProcessEntry& p : list_processes())
    if (p.ppid == getpid() && p.comm == comm) return p.pid;
  return 0;
}

bool has_lock(const fs::path& repository) {
  std::error_code ec;
  return fs::exists(repository / "locks", ec) && !fs::is_empty(repository / "locks", ec);
}

TEST(StaleLock, LeftByAKilledResticIsRemovedAndTheCommandRetriedOnce) {
  // Slow enough that the backup is still uploading when it is killed.
  SlowBackup slow(64);
  ASSERT_TRUE(slow.ready.ok()) << slow.ready.error();
  EngineFixture& app = slow.app;
  const auto& repo = slow.repo;

  backup_now_task(app.handle());
  pid_t restic = 0;
  ASSERT_TRUE(wait_for([&] { return has_lock(repo->path()) && (restic = child_named("restic")); },
                       std::chrono::seconds(60)));
  ASSERT_EQ(kill(restic, SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return !app.runtime.running; }, std::chrono::seconds(60)));
  ASSERT_TRUE(has_lock(repo->path())) << "the killed restic left no lock";

  // Retention needs the repository to itself. restic either refuses while the lock is there,
  // and the run removes it and tries again, or sees for itself that the lock's process is gone
  // (which one depends on when the killed process was reaped); either way retention succeeds.
  LogCapture logs;
  const Status retention = apply_retention(app.handle(), app.snapshot());
  EXPECT_TRUE(retention.ok()) << retention.error();
  if (logs.contains(
          "warning", "zarvo_backup_lib",
          "restic forget: the repository is locked; removing stale locks and trying again")) {
    EXPECT_FALSE(has_lock(repo->path()));
  }
}

}  // namespace
}  // namespace zarvo::test
