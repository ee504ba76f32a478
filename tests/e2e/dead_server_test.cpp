// A server that stops answering in the middle of a backup ends the run with an error within
// about a minute, instead of keeping the running flag (and the yellow tray) for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "backup/backup_run.h"
#include "backup/repository.h"
#include "sftp_server.h"

namespace zarvo::test {
namespace {

TEST(DeadServer, StoppedMidBackupEndsTheRunWithAnError) {
  // Slow enough that the upload is under way for minutes.
  SlowBackup slow(16);
  ASSERT_TRUE(slow.ready.ok()) << slow.ready.error();
  EngineFixture& app = slow.app;

  backup_now_task(app.handle());
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& p : app.progress())
          if (p.value("bytes_done", 0) > 0) return true;
        return false;
      },
      std::chrono::seconds(60)))
      << "the upload did not start";
  sftp_server().stop_answering();

  // Keep-alives give up after about 30 s; restic then ends.
  const bool ended = wait_for([&] { return !app.runtime.running; }, std::chrono::seconds(120));
  if (!ended) {
    // Otherwise the fixture would wait for the slow upload to finish once the server answers.
    for (const ProcessEntry& p : list_processes())
      if (p.ppid == getpid() && p.comm == "restic") kill(p.pid, SIGKILL);
  }
  sftp_server().resume();
  ASSERT_TRUE(ended) << "the backup still runs against a server that does not answer";
  const AppConfig after = app.snapshot();
  EXPECT_EQ(after.last_status, LastStatus::kError);
  EXPECT_FALSE(after.last_error.value_or("").empty());
  EXPECT_EQ(app.progress().back().value("phase", ""), "error");
}

}  // namespace
}  // namespace zarvo::test
