// The setup, backup and snapshot commands against real restic and a private SFTP server on
// 127.0.0.1, without a window. Each restic call costs most of a second, so each test walks
// one path through the commands instead of trying every case (the fake restic does that).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "command_fixture.h"
#include "lib/commands/backup_commands.h"
#include "lib/commands/setup_commands.h"
#include "lib/commands/snapshot_commands.h"
#include "sshd_fixture.h"

namespace zarvo::test {
namespace {
namespace fs = std::filesystem;
using lib::commands::Reply;

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SharedSshdEnvironment);

class CommandsOverSftp : public ::testing::Test, public CommandFixture {
 protected:
  CommandsOverSftp() {
    use_real_restic();
    repo_ = shared_sshd().fresh_remote_dir();
  }

  Reply test(const std::string& sftp, const std::string& restic) {
    return lib::commands::test_connection(app(), shared_sshd().host(), shared_sshd().user(),
                                          shared_sshd().port(), repo_->path().string(), sftp,
                                          restic);
  }
  Reply setup(const std::string& sftp, const std::string& restic) {
    return lib::commands::setup_connect(app(), shared_sshd().host(), shared_sshd().user(),
                                        shared_sshd().port(), repo_->path().string(), sftp, restic);
  }

  ScopedEnv cache_{"RESTIC_CACHE_DIR", (scenario() / "restic-cache").c_str()};
  ScopedEnv host_{"HOSTNAME", "zarvo-commands"};
  std::unique_ptr<RemoteDir> repo_;
};

std::string quoted(std::string_view text) { return std::string("\"").append(text).append("\""); }

TEST_F(CommandsOverSftp, SetupPath) {
  const std::string password = shared_sshd().password();
  // restic relays sshpass's refusal before or after its own verdict; the refusal is the reason.
  EXPECT_EQ(reply_text(test(password + "x", "first key")),
            "error: connection failed: subprocess sshpass: Permission denied, please try again.");
  {
    // No SFTP password: ssh asks for one itself, through a helper when there is a display.
    ScopedEnv display("DISPLAY", ":97");
    EXPECT_EQ(reply_text(test("", "first key")),
              "error: connection failed: SFTP password not set.");
  }
  EXPECT_EQ(reply_text(test(password, "first key")),
            quoted("Connected \u2014 repository will be created on first backup."));
  EXPECT_FALSE(config_snapshot(config).configured);

  EXPECT_EQ(reply_text(setup(password, "first key")), "null");
  EXPECT_TRUE(fs::exists(repo_->path() / "config"));
  EXPECT_EQ(reply_text(test(password, "first key")),
            quoted("Connected \u2014 existing repository found."));
  EXPECT_EQ(reply_text(test(password, "another key")),
            "error: connection failed: Fatal: wrong password or no key found");
  // Once more on the same repository: restic refuses the init, and that is no failure.
  EXPECT_EQ(reply_text(setup(password, "first key")), "null");

  const auto saved = saved_config();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->configured);
  EXPECT_EQ(saved->connection, (Connection{shared_sshd().host(), shared_sshd().user(),
                                           shared_sshd().port(), repo_->path().string()}));
  EXPECT_EQ(secrets.get(kAccountSftp), password);
  EXPECT_EQ(secrets.get(kAccountRestic), "first key");
  EXPECT_EQ(shell.login.enables(), 2);
  EXPECT_EQ(events.events_named("status://changed").size(), 2u);
}

TEST_F(CommandsOverSftp, BackupBrowseAndRestore) {
  TempDir source;
  const fs::path root = source.path() / "data";
  fs::create_directories(root / "docs");
  write_file(root / "docs" / "notes.md", "notes\n");
  write_file(root / "Zeta.bin", std::string("\0\x01\xff binary", 10));
  write_file(root / "alpha.txt", "alpha\n");
  ASSERT_EQ(reply_text(setup(shared_sshd().password(), "browse key")), "null");
  ASSERT_TRUE(update_config(config, [&](AppConfig& c) { c.folders = {root.string()}; }).ok());

  ASSERT_EQ(reply_text(lib::commands::backup_now(app())), "null");
  ASSERT_TRUE(wait_for(
      [&] { return events.events_named("status://changed").size() == 3 && !runtime.running; },
      std::chrono::seconds(120)));
  const auto progress = events.events_named("backup://progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress.back().payload.find("\"phase\":\"done\""), std::string::npos)
      << progress.back().payload;
  EXPECT_EQ(config_snapshot(config).last_status, LastStatus::kOk);

  const Reply snapshots = lib::commands::list_snapshots(app());
  ASSERT_TRUE(snapshots.ok()) << snapshots.error();
  ASSERT_EQ(snapshots->size(), 1u);
  const std::string id = (*snapshots)[0]["id"].get<std::string>();
  EXPECT_EQ((*snapshots)[0]["hostname"], "zarvo-commands");
  EXPECT_EQ((*snapshots)[0]["paths"], shell::Json::array({root.string()}));

  const Reply stats = lib::commands::get_stats(app());
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_GT((*stats)["total_size"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*stats)["snapshot_count"], 1);

  // The root lists the first component of the backed-up folder, and nothing deeper.
  const std::string top = std::string("/").append(std::next(root.begin())->string());
  const Reply at_root = parsed(lib::commands::list_dir(app(), id, "/"));
  ASSERT_TRUE(at_root.ok()) << at_root.error();
  ASSERT_EQ(at_root->size(), 1u) << at_root->dump();
  EXPECT_EQ((*at_root)[0]["path"], top);
  EXPECT_EQ((*at_root)[0]["kind"], "dir");

  const Reply folder = parsed(lib::commands::list_dir(app(), id, root.string() + "/"));
  ASSERT_TRUE(folder.ok()) << folder.error();
  std::vector<std::string> names;
  for (const auto& e : *folder) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "alpha.txt", "Zeta.bin"}));
  EXPECT_EQ((*folder)[2]["size"], 10);
  EXPECT_EQ((*folder)[2]["path"], (root / "Zeta.bin").string());

  // Into another folder: restic recreates the whole path below the target.
  TempDir elsewhere;
  EXPECT_EQ(
      reply_text(lib::commands::restore_path(app(), id, root.string(), elsewhere.path().string())),
      "null");
  const fs::path copy = elsewhere.path() / root.relative_path();
  EXPECT_EQ(read_file(copy / "Zeta.bin"), read_file(root / "Zeta.bin"));
  EXPECT_EQ(read_file(copy / "docs" / "notes.md"), "notes\n");

  // In place: an empty target is the root of the file system.
  write_file(root / "Zeta.bin", "changed");
  fs::remove(root / "alpha.txt");
  EXPECT_EQ(reply_text(lib::commands::restore_path(app(), id, (root / "Zeta.bin").string(), "")),
            "null");
  EXPECT_EQ(read_file(root / "Zeta.bin"), std::string("\0\x01\xff binary", 10));
  EXPECT_FALSE(fs::exists(root / "alpha.txt"));

  // An include that looks like an option stays the value of --include: nothing matches it, so
  // nothing is restored anywhere, and the reply says so.
  TempDir decoy, target;
  EXPECT_EQ(reply_text(lib::commands::restore_path(app(), id, "--target=" + decoy.path().string(),
                                                   target.path().string())),
            "error: --target=" + decoy.path().string() + " not found in snapshot " + id + ".");
  EXPECT_TRUE(fs::is_empty(decoy.path()));
  EXPECT_TRUE(fs::is_empty(target.path()));
}

}  // namespace
}  // namespace zarvo::test
