// An SFTP user or host that ssh would read as an option is refused before any process starts.
#include <gtest/gtest.h>

#include "backup/repository.h"
#include "sftp_server.h"

namespace zarvo::test {
namespace {
namespace fs = std::filesystem;

// A user or host that begins with "-o" would reach ssh as a ProxyCommand that touches the mark
// file. Probe, init and backup must all fail, yet the backup still finishes with an error and no
// progress event.
TEST(HostileDestination, IsRefusedBeforeAnythingRuns) {
  TempDir marks;
  const std::string inject = "-oProxyCommand=touch " + (marks.path() / "ran").string();
  const struct {
    const char* name;
    std::string user;
    std::string host;
  } cases[] = {
      {"user", inject, "127.0.0.1"},
      {"host", std::string(SshdServer::kUser), inject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture app(Restic::kReal);
    TempDir source;
    configure_on_server(app, "/home/nobody/repo", {source.path().string()});
    {
      std::lock_guard lock(app.config.mutex);
      app.config.config.connection.user = c.user;
      app.config.config.connection.host = c.host;
    }

    EXPECT_FALSE(probe_repository(app.handle(), app.snapshot()).ok());
    EXPECT_FALSE(init_repository(app.handle(), app.snapshot()).ok());
    ASSERT_TRUE(app.backup_and_wait());
    EXPECT_EQ(app.snapshot().last_status, LastStatus::kError);
    EXPECT_TRUE(app.events.events_named("backup://progress").empty());

    // Zero spawns and an absent mark file together show that no process ran at all, not just that
    // ssh rejected the option.
    EXPECT_EQ(app.processes.spawns, 0);
    EXPECT_FALSE(fs::exists(marks.path() / "ran"));
  }
}

}  // namespace
}  // namespace zarvo::test
