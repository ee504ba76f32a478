// The bodies of test_connection and setup_connect against the fake restic and a stand-in
// shell: what each answers, what it stores and in which order it calls restic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands_fixture.h"
#include "lib/commands/setup_commands.h"
#include "status/status.h"

namespace zarvo::test {
namespace {

using lib::commands::Reply;

// The em dash is one code point but three bytes in UTF-8, so the size checks below count it as 3.
// A probe that exits 0 gets this answer.
constexpr std::string_view kFound = "Connected \u2014 existing repository found.";
constexpr std::string_view kAbsent = "Connected \u2014 repository will be created on first backup.";
// Restic's stderr when the repository has no config file; with exit code 1 the probe reads it as
// "no repository yet", not as a failure.
constexpr std::string_view kNoConfig =
    "Fatal: unable to open config file: Lstat: file does not exist\n"
    "Is there a repository at the following location?\n";

// The six arguments of both setup commands.
struct Form {
  // These defaults are what the later expected Connection {"nas1", "u1", 23, "backup"} and the
  // repository string sftp:u1@nas1:backup are built from.
  std::string host = "nas1";
  std::string user = "u1";
  std::uint16_t port = 23;
  std::string path = "backup";
  std::string sftp = "sftp secret";
  std::string restic = "restic secret";
};

using SetupCommand = Reply (*)(const lib::App&, const std::string&, const std::string&,
                               std::uint16_t, const std::string&, const std::string&,
                               const std::string&);

// Both commands share this signature, so one Form and one loop can drive either.
Reply submit(SetupCommand command, const lib::App& app, const Form& f) {
  return command(app, f.host, f.user, f.port, f.path, f.sftp, f.restic);
}

// --- test_connection and setup_connect ---

TEST_F(Commands, TestConnectionAnswersWhatTheProbeFound) {
  // The probe's exit code is text because probe_answers hands it to the fake restic as a string.
  struct Case {
    const char* name;
    std::string_view stderr_text;
    std::string_view exit_code;
    std::string expected;
  };
  const Case cases[] = {
      {"found", "", "0", "\"" + std::string(kFound) + "\""},
      {"absent", kNoConfig, "1", "\"" + std::string(kAbsent) + "\""},
      {"refused", "ssh: connect to host nas1 port 23: Connection refused\nFatal: EOF\n", "1",
       "error: connection failed: ssh: connect to host nas1 port 23: Connection refused"},
  };
  // Each case sets the probe's stderr and exit code again; nothing else carries over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_answers(c.stderr_text, c.exit_code);
    EXPECT_EQ(reply_text(submit(lib::commands::test_connection, app(), Form{})), c.expected);
  }
  // Byte counts: "Connected " is 10, the dash 3, " existing repository found." 27, giving 40; the
  // second is 10 + 3 + 44 = 57.
  EXPECT_EQ(kFound.size(), 40u);
  EXPECT_EQ(kAbsent.size(), 57u);
  // Every restic call was the probe: test_connection never runs init.
  for (const auto& call : subcommands())
    EXPECT_EQ(call, (Args{"snapshots", "--json", "--latest", "1"}));
  // A test neither configures nor announces anything.
  EXPECT_FALSE(config_snapshot(config).configured);
  EXPECT_TRUE(status_events().empty());
  EXPECT_EQ(tray.count(), 0);
  EXPECT_EQ(shell.login.enables(), 0);
}

TEST_F(Commands, TestConnectionStoresWhatItIsGivenEvenWhenTheProbeFails) {
  probe_answers("ssh: connect to host nas1 port 22: Connection refused\n", "255");
  Form f;
  // Host, user and path lose leading and trailing whitespace, including a tab, U+00A0 and U+3000,
  // while both passwords below are stored exactly as typed.
  f.host = "  nas1\t";
  f.user = "\u00a0u1";
  // A port of 0 is stored as 22, as the expected Connection shows.
  f.port = 0;
  f.path = " /srv/backup \u3000";
  f.sftp = " sftp 'pw' ";
  f.restic = " restic pw ";
  EXPECT_EQ(reply_text(submit(lib::commands::test_connection, app(), f)),
            "error: connection failed: ssh: connect to host nas1 port 22: Connection refused");

  const Connection expected{"nas1", "u1", 22, "/srv/backup"};
  EXPECT_EQ(config_snapshot(config).connection, expected);
  ASSERT_TRUE(saved_config());
  EXPECT_EQ(saved_config()->connection, expected);
  EXPECT_EQ(secrets.get(kAccountSftp), " sftp 'pw' ");
  EXPECT_EQ(secrets.get(kAccountRestic), " restic pw ");
  // The probe ran with what was just stored.
  ASSERT_EQ(call_count(), 1);
  EXPECT_EQ(call_env(0)["RESTIC_PASSWORD"], " restic pw ");
  EXPECT_EQ(call_env(0)["SSHPASS"], " sftp 'pw' ");
  // The repository string is sftp:user@host:path, built from the trimmed values just stored.
  EXPECT_EQ(call_env(0)["RESTIC_REPOSITORY"], "sftp:u1@nas1:/srv/backup");
}

// An empty password deletes the stored one instead of keeping it.
TEST_F(Commands, EmptyPasswordsRemoveTheStoredOnes) {
  secrets.put(kAccountSftp, "old sftp");
  secrets.put(kAccountRestic, "old restic");
  Form f;
  f.sftp = "";
  EXPECT_EQ(reply_text(submit(lib::commands::test_connection, app(), f)),
            "\"" + std::string(kFound) + "\"");
  EXPECT_FALSE(secrets.get(kAccountSftp));
  ASSERT_EQ(call_count(), 1);
  EXPECT_EQ(call_env(0).count("SSHPASS"), 0u);
  // Without an SFTP password the fourth argument holds no sshpass wrapper.
  EXPECT_EQ(call_args(0)[3].find("sshpass"), std::string::npos) << call_args(0)[3];

  f.restic = "";
  EXPECT_EQ(reply_text(submit(lib::commands::test_connection, app(), f)),
            "error: " + std::string(kNoPassword));
  EXPECT_FALSE(secrets.get(kAccountRestic));
  // The count stays 1: an empty encryption password ends the command before any restic call.
  EXPECT_EQ(call_count(), 1);
}

// Validation runs before anything is stored or any restic call is made.
TEST_F(Commands, SetupChecksItsInputBeforeStoringAnything) {
  struct Case {
    const char* name;
    Form form;
    std::string expected;
  };
  const std::string required = "error: Host, user and path are required.";
  const std::string no_password = "error: An encryption password is required.";
  std::vector<Case> cases;
  // Host and password are both empty here, yet the reply is about the host: fields are checked
  // before the password.
  cases.push_back({"empty host and password: the first test wins", Form{}, required});
  cases.back().form.host = "";
  cases.back().form.restic = "";
  cases.push_back({"user of blanks", Form{}, required});
  cases.back().form.user = " \t ";
  cases.push_back({"path of ideographic spaces", Form{}, required});
  // Ideographic spaces count as blank, as in the trimming above.
  cases.back().form.path = "\u3000\u3000";
  cases.push_back({"no encryption password", Form{}, no_password});
  cases.back().form.restic = "";
  // A stored secret that validation must leave alone; afterwards it is still the only one.
  secrets.put(kAccountSftp, "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_text(submit(lib::commands::setup_connect, app(), c.form)), c.expected);
  }
  EXPECT_EQ(secrets.get(kAccountSftp), "kept");
  EXPECT_EQ(secrets.size(), 1u);
  EXPECT_EQ(config_snapshot(config), default_config());
  EXPECT_EQ(call_count(), 0);
}

TEST_F(Commands, SetupCreatesTheRepositoryAndConfigures) {
  probe_answers(kNoConfig, "1");
  {
    std::lock_guard lock(config.mutex);
    config.config.last_error = "an old error";
    config.config.folders = {"/home/u1"};
  }
  Form f;
  // Unlike host, user and path, the password is not trimmed, so a single space is a valid
  // password.
  f.restic = " ";  // a blank is a password
  EXPECT_EQ(reply_text(submit(lib::commands::setup_connect, app(), f)), "null");

  // The probe comes first; since it found no repository, init follows.
  EXPECT_EQ(subcommands(), (std::vector<Args>{{"snapshots", "--json", "--latest", "1"}, {"init"}}));
  EXPECT_EQ(secrets.get(kAccountRestic), " ");
  AppConfig expected = default_config();
  expected.configured = true;
  expected.connection = {"nas1", "u1", 23, "backup"};
  // Folders chosen before setup survive it, and the old last_error is gone because last_status is
  // still the default.
  expected.folders = {"/home/u1"};
  EXPECT_EQ(config_snapshot(config), expected);
  EXPECT_EQ(saved_config(), expected);
  // Success enables launch at login once, refreshes the tray and sends exactly one status event
  // saying configured.
  EXPECT_EQ(shell.login.enables(), 1);
  EXPECT_GE(tray.count(), 1);
  const auto changed = status_events();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].payload.find("\"configured\":true"), std::string::npos)
      << changed[0].payload;
}

TEST_F(Commands, SetupRunsInitEvenWhenTheRepositoryIsThereAndReadsItsRefusal) {
  struct Case {
    const char* name;
    std::string_view init_stderr;
    std::string expected;
  };
  // Only the two exact lowercase refusals count as success. Any other text fails, and the reply
  // keeps every line of stderr with only outer whitespace trimmed; empty stderr leaves "failed: "
  // with nothing after it.
  const Case cases[] = {
      {"config exists",
       "Fatal: create repository at sftp:u1@nas1:backup failed: config file already exists\n",
       "null"},
      {"already initialized", "Fatal: repository master key and config already initialized\n",
       "null"},
      {"other case is no refusal", "Fatal: Already Initialized\n",
       "error: restic init failed: Fatal: Already Initialized"},
      {"every line of the error", "  Fatal: one\ntwo\n\tthree  \n\n",
       "error: restic init failed: Fatal: one\ntwo\n\tthree"},
      {"nothing on stderr", "", "error: restic init failed: "},
  };
  probe_answers("", "0");
  set_exit("init", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(config.mutex);
      // Reset so each case starts unconfigured and its success or failure shows in configured.
      config.config.configured = false;
    }
    set_stderr("init", c.init_stderr);
    EXPECT_EQ(reply_text(submit(lib::commands::setup_connect, app(), Form{})), c.expected);
    EXPECT_EQ(config_snapshot(config).configured, c.expected == "null");
    // Init runs even though the probe found the repository.
    EXPECT_EQ(subcommands().back(), Args{"init"});
  }
  // Two events: only the two accepted refusals configured and announced.
  EXPECT_EQ(status_events().size(), 2u);
}

TEST_F(Commands, SetupStopsAtAFailedProbe) {
  probe_answers("Fatal: wrong password or no key found\n", "1");
  EXPECT_EQ(reply_text(submit(lib::commands::setup_connect, app(), Form{})),
            "error: connection failed: Fatal: wrong password or no key found");
  EXPECT_EQ(subcommands(), (std::vector<Args>{{"snapshots", "--json", "--latest", "1"}}));
  EXPECT_FALSE(config_snapshot(config).configured);
  EXPECT_EQ(secrets.get(kAccountRestic), "restic secret");
  EXPECT_TRUE(status_events().empty());
  EXPECT_EQ(shell.login.enables(), 0);
}

TEST_F(Commands, SetupClearsTheLastErrorOnlyBeforeTheFirstBackup) {
  struct Case {
    LastStatus status;
    std::optional<std::string> expected;
  };
  // Only kNever clears last_error; after an earlier backup the error stays, and last_status is
  // never changed.
  const Case cases[] = {{LastStatus::kNever, std::nullopt},
                        {LastStatus::kError, "restic exited with code Some(1)"},
                        {LastStatus::kOk, "restic exited with code Some(1)"}};
  probe_answers("", "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(last_status_name(c.status));
    {
      std::lock_guard lock(config.mutex);
      config.config.last_status = c.status;
      config.config.last_error = "restic exited with code Some(1)";
    }
    EXPECT_EQ(reply_text(submit(lib::commands::setup_connect, app(), Form{})), "null");
    EXPECT_EQ(config_snapshot(config).last_error, c.expected);
    EXPECT_EQ(config_snapshot(config).last_status, c.status);
  }
}

TEST_F(Commands, SetupSucceedsWhenLaunchAtLoginFails) {
  probe_answers("", "0");
  // A launch-at-login failure is not passed back to the caller: setup still answers null,
  // configures and announces.
  shell.login.failure = "autostart directory is not writable";
  EXPECT_EQ(reply_text(submit(lib::commands::setup_connect, app(), Form{})), "null");
  EXPECT_EQ(shell.login.enables(), 1);
  EXPECT_TRUE(config_snapshot(config).configured);
  EXPECT_EQ(status_events().size(), 1u);
}

TEST_F(Commands, StoreFailuresEndBothCommands) {
  const SetupCommand commands[] = {lib::commands::test_connection, lib::commands::setup_connect};
  for (SetupCommand command : commands) {
    SCOPED_TRACE(command == lib::commands::test_connection ? "test_connection" : "setup_connect");
    // The store fails to open only for this round and is restored after it, so each command sees
    // the failure on its own.
    secrets.fail_open("The name org.freedesktop.secrets was not provided by any .service files");
    EXPECT_EQ(reply_text(submit(command, app(), Form{})),
              "error: The name org.freedesktop.secrets was not provided by any .service files");
    // The connection is not stored when the store fails: secrets come before the connection.
    EXPECT_EQ(config_snapshot(config).connection, Connection{});
    secrets.fail_open(std::nullopt);
  }
  EXPECT_EQ(secrets.size(), 0u);
  EXPECT_EQ(call_count(), 0);
}

TEST_F(Commands, ConnectionSaveFailureEndsBothCommandsWithThePasswordsStored) {
  break_config_dir();
  // save_config against the same broken directory gives the exact error text the commands must
  // pass on.
  const Status expected = save_config(default_config());
  ASSERT_FALSE(expected.ok());
  const SetupCommand commands[] = {lib::commands::test_connection, lib::commands::setup_connect};
  for (SetupCommand command : commands) {
    EXPECT_EQ(reply_text(submit(command, app(), Form{})), "error: " + expected.error());
  }
  EXPECT_EQ(secrets.get(kAccountSftp), "sftp secret");
  EXPECT_EQ(secrets.get(kAccountRestic), "restic secret");
  // The connection stays in memory and both passwords remain stored, though saving to disk failed.
  EXPECT_EQ(config_snapshot(config).connection, (Connection{"nas1", "u1", 23, "backup"}));
  EXPECT_FALSE(config_snapshot(config).configured);
  EXPECT_EQ(call_count(), 0);
}

TEST_F(Commands, FinalSaveFailureLeavesTheChangeInMemoryOnly) {
  probe_answers("", "0");
  // The configuration directory becomes unusable while restic creates the repository.
  set_script("init", "rm -rf \"$XDG_CONFIG_HOME\"; echo blocked > \"$XDG_CONFIG_HOME\"; exit 0\n");
  const Reply reply = submit(lib::commands::setup_connect, app(), Form{});
  const Status expected = save_config(default_config());
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(reply_text(reply), "error: " + expected.error());
  EXPECT_TRUE(config_snapshot(config).configured);
  // Launch at login, the tray and the status event all come after the final save, so none happen
  // when it fails.
  EXPECT_EQ(shell.login.enables(), 0);
  EXPECT_EQ(tray.count(), 0);
  EXPECT_TRUE(status_events().empty());
}

}  // namespace
}  // namespace zarvo::test
