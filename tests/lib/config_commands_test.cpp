// The configuration, secret, reset, schedule, settings and launch-at-login bodies without a
// window: against the real credential store on the test's bus, the real configuration file,
// and that file's folder made read-only by a bind mount for the failed saves.
//
// The suite KeyringUnavailable runs as a test of its own, with the bus address pointing at
// nothing (see CMakeLists.txt); the others run with a private bus and an unlocked keyring.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "config/config.h"
#include "config/secrets.h"
#include "dispatch_fixture.h"
#include "lib/commands/config_commands.h"
#include "lib/commands/settings_commands.h"
#include "platform/dirs.h"
#include "status/status.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using lib::commands::Json;
using lib::commands::Reply;
namespace cmd = lib::commands;

// The exact answer every failed save must give in the read-only test below. It is compared as a
// whole string after the "error: " prefix, so any change to the save's wording must be made here
// too.
constexpr const char* kReadOnly = "Read-only file system (os error 30)";

// Makes a folder read-only for this process with a read-only bind mount in the test's own
// mount namespace (set up in main): root cannot write there either.
class ReadOnlyDir {
 public:
  // Two mount calls are needed: a bind mount of the folder onto itself, then a remount of that
  // bind with MS_RDONLY. If the first call fails, the && skips the remount and the expectation
  // fails. mounted_ records only the first step, so the destructor still undoes a bind whose
  // remount failed.
  explicit ReadOnlyDir(fs::path dir) : dir_(std::move(dir)) {
    mounted_ = ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mounted_ && ::mount(nullptr, dir_.c_str(), nullptr,
                                    MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0)
        << "cannot make " << dir_ << " read-only";
  }
  // MNT_DETACH removes the bind even while something still uses the folder. The destructor runs at
  // the end of the enclosing block, so the next case's save_sample writes to a writable folder
  // again.
  ~ReadOnlyDir() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// What a reply carries, as text: the compact value, or "error: " and the text.
std::string text_of(const Reply& reply) {
  // Folding both outcomes into one string lets each check compare success and failure with a
  // single equality; a successful command with no result reads "null".
  return reply.ok() ? reply->dump() : "error: " + reply.error();
}

class Commands : public ::testing::Test, public test::CommandFixture {
 protected:
  // A configured record saved to the file, and in memory.
  void save_sample() {
    // Memory and file start from the same sample record, and saved_text keeps the file's exact
    // bytes so later checks can show that a failed command left it unchanged.
    config.config = sample_config();
    ASSERT_TRUE(save_config(config.config).ok());
    saved_text = test::read_file(config_path());
  }
  bool stored(std::string_view account) { return read_secret(*keyring, account).has_value(); }
  void store(std::string_view account, std::string_view value) {
    ASSERT_TRUE(write_secret(*keyring, account, value).ok());
  }

  std::string saved_text;
};

TEST_F(Commands, ListsAreStoredExactlyAsReceived) {
  std::vector<std::string> many;
  for (int i = 0; i < 100'000; ++i) many.push_back("/data/folder-" + std::to_string(i));
  // The cases cover an empty list, a duplicate with an empty entry, a newline, surrounding spaces,
  // non-ASCII text and 100,000 entries. Each must come back unchanged from memory and from the
  // file, so neither command sorts, deduplicates, trims or caps what it receives.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"*.tmp", "", "*.tmp"},
      {"/home/u/with\nnewline", " /padded ", "/naïve/日本"},
      many,
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    ASSERT_EQ(text_of(cmd::set_folders(app, list)), "null");
    ASSERT_EQ(text_of(cmd::set_excludes(app, list)), "null");
    EXPECT_EQ(config.config.folders, list);
    EXPECT_EQ(config.config.excludes, list);
    // saved_config reads the file back, so this half checks the written text as well as the record
    // in memory.
    const auto saved = saved_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->folders, list);
    EXPECT_EQ(saved->excludes, list);
  }
  EXPECT_TRUE(sequence.entries().empty());  // neither refreshes the tray or the status
}

// Each change that is saved: on a read-only folder the save's error is the answer, the file
// keeps what it held, the record in memory keeps the change, and nothing is refreshed.
TEST_F(Commands, FailedSaveIsTheAnswerAndTheFileKeepsItsContent) {
  struct Case {
    const char* name;
    std::function<Reply(const lib::App&)> call;
    std::function<bool(const AppConfig&)> changed_in_memory;
  };
  // The set_settings case passes zero connections and expects one in memory, the same raising
  // checked in SettingsStoreTheLimitAndAtLeastOneConnection. The reset case expects the whole
  // record back at its defaults.
  const Case cases[] = {
      {"set_folders", [](const lib::App& a) { return cmd::set_folders(a, {"/new"}); },
       [](const AppConfig& c) { return c.folders == std::vector<std::string>{"/new"}; }},
      {"set_excludes", [](const lib::App& a) { return cmd::set_excludes(a, {"*.x"}); },
       [](const AppConfig& c) { return c.excludes == std::vector<std::string>{"*.x"}; }},
      {"set_schedule", [](const lib::App& a) { return cmd::set_schedule(a, "weekly"); },
       [](const AppConfig& c) { return c.schedule == Schedule::kWeekly; }},
      {"set_settings", [](const lib::App& a) { return cmd::set_settings(a, 77, 0); },
       [](const AppConfig& c) { return c.bandwidth_limit_kib == 77 && c.connections == 1; }},
      {"set_paused", [](const lib::App& a) { return cmd::set_paused(a, true); },
       [](const AppConfig& c) { return c.paused; }},
      {"reset_app", [](const lib::App& a) { return cmd::reset_app(a); },
       [](const AppConfig& c) { return c == default_config(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts alike: the sample saved, both passwords stored, launch at login on and no
    // recorded refreshes, so leftovers from the previous case cannot decide the result.
    save_sample();
    store(kAccountSftp, "s1");
    store(kAccountRestic, "r1");
    shell.login.enabled = true;
    sequence.clear();
    {
      // The block ends before the file is read back, so the mount is gone and the folder is
      // writable when the next case saves.
      ReadOnlyDir read_only(config_path().parent_path());
      EXPECT_EQ(text_of(c.call(app)), std::string("error: ") + kReadOnly);
    }
    EXPECT_EQ(test::read_file(config_path()), saved_text);
    EXPECT_TRUE(c.changed_in_memory(config.config));
    EXPECT_TRUE(sequence.entries().empty());
    // Only the reset has touched the passwords, before its save; launch at login stays.
    const bool reset = std::string(c.name) == "reset_app";
    EXPECT_EQ(stored(kAccountSftp), !reset);
    EXPECT_EQ(stored(kAccountRestic), !reset);
    EXPECT_TRUE(shell.login.enabled);
  }
}

TEST_F(Commands, UpdateSecretsWritesWhatIsGiven) {
  struct Case {
    const char* name;
    bool sftp_before, restic_before;
    std::optional<std::string> sftp, restic;
    std::optional<std::string> sftp_after, restic_after;  // stored afterwards
  };
  // A named empty optional, so the table can mark "not given" and "nothing stored" with one value.
  const std::optional<std::string> none;
  // The two empty passwords differ: an empty SFTP password removes the stored one, while an empty
  // encryption password leaves it as it is.
  const Case cases[] = {
      {"neither given", true, true, none, none, "s0", "r0"},
      {"neither given, nothing stored", false, false, none, none, none, none},
      {"empty SFTP password removes it", true, true, "", none, none, "r0"},
      {"empty SFTP password with none stored", false, true, "", none, none, "r0"},
      {"empty encryption password keeps it", true, true, none, "", "s0", "r0"},
      {"only the encryption password", true, true, none, "r2", "s0", "r2"},
      {"only the SFTP password", false, true, "s2", none, "s2", "r0"},
      {"both", true, true, "s2", "r2", "s2", "r2"},
      {"both, nothing stored", false, false, "s2", "r2", "s2", "r2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)write_secret(*keyring, kAccountSftp, "");
    (void)write_secret(*keyring, kAccountRestic, "");
    if (c.sftp_before) store(kAccountSftp, "s0");
    if (c.restic_before) store(kAccountRestic, "r0");
    EXPECT_EQ(text_of(cmd::update_secrets(app, c.sftp, c.restic)), "null");
    EXPECT_EQ(read_secret(*keyring, kAccountSftp), c.sftp_after);
    EXPECT_EQ(read_secret(*keyring, kAccountRestic), c.restic_after);
    // The keys come out in alphabetical order, restic before sftp, so the expected text is built
    // in that order.
    EXPECT_EQ(text_of(cmd::secrets_present(app)),
              std::string(R"({"restic":)") + (c.restic_after ? "true" : "false") + R"(,"sftp":)" +
                  (c.sftp_after ? "true" : "false") + "}");
  }
  // After all cases the record equals the defaults and no file exists: password changes never
  // touch the configuration or refresh anything.
  EXPECT_EQ(config.config, default_config());
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_TRUE(sequence.entries().empty());
}

TEST_F(Commands, ResetRemovesPasswordsSavesDefaultsAndRefreshesBeforeAnswering) {
  for (const bool with_passwords : {true, false}) {
    SCOPED_TRACE(with_passwords);
    save_sample();
    // Pausing only in memory makes the tray's "menu:Pause" entry show that the reset replaced the
    // record before refreshing.
    config.config.paused = true;
    if (with_passwords) {
      store(kAccountSftp, "s1");
      store(kAccountRestic, "r1");
    }
    shell.login.enabled = true;
    sequence.clear();
    EXPECT_EQ(text_of(cmd::reset_app(app)), "null");
    EXPECT_FALSE(stored(kAccountSftp));
    EXPECT_FALSE(stored(kAccountRestic));
    EXPECT_EQ(text_of(cmd::secrets_present(app)), R"({"restic":false,"sftp":false})");
    EXPECT_EQ(test::read_file(config_path()), serialize_config_pretty(default_config()));
    EXPECT_EQ(config.config, default_config());
    EXPECT_FALSE(shell.login.enabled);
    // The tray refresh comes first, then the status event, whose payload equals the status built
    // now, after the reset. Both are already recorded by the time the call returns.
    EXPECT_EQ(sequence.entries(),
              (std::vector<std::string>{
                  "menu:Pause", "status://changed " +
                                    to_compact_json(status_to_json(build_status(app.engine)))}));
  }
}

TEST_F(Commands, ResetTellsWhenLaunchAtLoginStaysOn) {
  save_sample();
  shell.login.enabled = true;
  // With the launch-at-login step failing, the reset still saves the defaults and makes both
  // refreshes. The answer is the reset's prefix followed by this text.
  shell.login.failure = "cannot remove the autostart entry: Permission denied";
  EXPECT_EQ(text_of(cmd::reset_app(app)),
            "error: The settings were reset, but launch at login could not be turned off: "
            "cannot remove the autostart entry: Permission denied");
  EXPECT_EQ(test::read_file(config_path()), serialize_config_pretty(default_config()));
  EXPECT_EQ(sequence.entries().size(), 2u);
}

TEST_F(Commands, ScheduleIsOneOfTheFiveNamesExactly) {
  save_sample();
  // Matching is exact: letter case, spaces, a trailing newline and display wording are all
  // refused. A refused name leaves memory, file and refreshes untouched.
  for (const char* name : {"Daily", "every 6 hours", "", "daily ", "WEEKLY", "hourly\n"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text_of(cmd::set_schedule(app, name)),
              std::string("error: unknown schedule: ") + name);
  }
  EXPECT_EQ(config.config, sample_config());
  EXPECT_EQ(test::read_file(config_path()), saved_text);
  EXPECT_TRUE(sequence.entries().empty());

  for (const Schedule s : {Schedule::kManual, Schedule::kHourly, Schedule::kEvery6Hours,
                           Schedule::kDaily, Schedule::kWeekly}) {
    // schedule_name gives the spelling set_schedule accepts, so the loop round-trips each of the
    // five values.
    const std::string name(schedule_name(s));
    SCOPED_TRACE(name);
    sequence.clear();
    EXPECT_EQ(text_of(cmd::set_schedule(app, name)), "null");
    EXPECT_EQ(saved_config()->schedule, s);
    // The tray, then the status with the new due time, before the answer.
    EXPECT_EQ(sequence.entries(),
              (std::vector<std::string>{
                  "menu:Pause", "status://changed " +
                                    to_compact_json(status_to_json(build_status(app.engine)))}));
  }
}

TEST_F(Commands, SettingsStoreTheLimitAndAtLeastOneConnection) {
  struct Case {
    std::uint32_t limit, connections, stored_connections;
  };
  // Zero connections is stored as one. Other counts, and the bandwidth limit including zero and
  // the largest 32-bit value, are stored as given.
  for (const Case& c : {Case{0, 0, 1}, Case{0, 1, 1}, Case{100, 8, 8},
                        Case{4294967295u, 4294967295u, 4294967295u}}) {
    SCOPED_TRACE(c.connections);
    EXPECT_EQ(text_of(cmd::set_settings(app, c.limit, c.connections)), "null");
    const auto saved = saved_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->bandwidth_limit_kib, c.limit);
    EXPECT_EQ(saved->connections, c.stored_connections);
  }
  EXPECT_TRUE(sequence.entries().empty());
}

TEST_F(Commands, PauseSavesAndRefreshesEveryTime) {
  save_sample();
  // Setting true twice shows that a request equal to the current state still saves and refreshes.
  for (const bool paused : {true, true, false}) {
    sequence.clear();
    EXPECT_EQ(text_of(cmd::set_paused(app, paused)), "null");
    EXPECT_EQ(saved_config()->paused, paused);
    const std::vector<std::string> entries = sequence.entries();
    ASSERT_EQ(entries.size(), 2u);
    // The menu item names the opposite action: paused shows Resume, otherwise Pause.
    EXPECT_EQ(entries[0], paused ? "menu:Resume" : "menu:Pause");
    EXPECT_NE(entries[1].find(std::string(R"("paused":)") + (paused ? "true" : "false")),
              std::string::npos)
        << entries[1];
  }
}

TEST_F(Commands, LaunchAtLoginAndOpener) {
  EXPECT_EQ(text_of(cmd::get_autostart(app)), "false");
  EXPECT_EQ(text_of(cmd::set_autostart(app, true)), "null");
  EXPECT_EQ(text_of(cmd::get_autostart(app)), "true");
  EXPECT_EQ(text_of(cmd::set_autostart(app, false)), "null");
  EXPECT_EQ(text_of(cmd::get_autostart(app)), "false");

  shell.login.enabled = true;
  shell.login.failure = "cannot write the autostart entry: No space left on device";
  // With a failure set, reading answers false even though the state is on, while setting answers
  // the error in either direction.
  EXPECT_EQ(text_of(cmd::get_autostart(app)), "false");  // an error reads as off
  EXPECT_EQ(text_of(cmd::set_autostart(app, true)),
            "error: cannot write the autostart entry: No space left on device");
  EXPECT_EQ(text_of(cmd::set_autostart(app, false)),
            "error: cannot write the autostart entry: No space left on device");

  // The path goes to the shell as given, spaces and a leading dash included; shell.opened records
  // the failed request too.
  EXPECT_EQ(text_of(cmd::open_in_files(app, "/srv/some place")), "null");
  shell.open_failure = "cannot open -x: no handler";
  EXPECT_EQ(text_of(cmd::open_in_files(app, "-x")), "error: cannot open -x: no handler");
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"/srv/some place", "-x"}));
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_TRUE(sequence.entries().empty());
}

TEST_F(Commands, ReadingCommands) {
  config.config = sample_config();
  // A last backup time is set so the compared configuration text includes one.
  config.config.last_backup = UtcTime{1710027000, 0};
  EXPECT_EQ(text_of(cmd::get_config(app)), serialize_config_compact(config.config));
  EXPECT_EQ(text_of(cmd::get_status(app)),
            to_compact_json(status_to_json(build_status(app.engine))));
  EXPECT_EQ(text_of(cmd::get_default_excludes(app)), Json(default_excludes()).dump());
  EXPECT_EQ(cmd::get_default_excludes(app)->size(), 12u);

  {
    test::ScopedEnv home("HOME", "/home/some one");
    EXPECT_EQ(text_of(cmd::get_home_dir(app)), R"("/home/some one")");
  }
  {
    test::ScopedEnv home("HOME", "/home/caf\xe9");
    // The byte 0xE9 alone is not valid UTF-8, and the reply carries U+FFFD, encoded as EF BF BD,
    // in its place.
    EXPECT_EQ(text_of(cmd::get_home_dir(app)), "\"/home/caf\xef\xbf\xbd\"");
  }
  {
    // An empty HOME is not used; the reply falls back to platform::home_dir, which must give a
    // non-empty path.
    test::ScopedEnv home("HOME", "");  // the user database's entry
    const Reply reply = cmd::get_home_dir(app);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, Json(platform::home_dir()->string()));
    EXPECT_FALSE(reply->get<std::string>().empty());
  }
}

// restic and sshpass read a password from the environment only up to a NUL: such a password
// is refused before anything is stored.
TEST_F(Commands, PasswordWithANulIsRefusedAndNothingIsStored) {
  // The length is given explicitly because a literal alone would end the string at the NUL.
  const std::string nul("se\0cret", 7);
  const std::string sftp_refused = "error: The SFTP password must not contain a NUL character.";
  const std::string restic_refused =
      "error: The encryption password must not contain a NUL character.";
  struct Case {
    std::optional<std::string> sftp;
    std::optional<std::string> restic;
    std::string expected;
  };
  // In the last case the SFTP removal is valid, yet nothing happens: both passwords are checked
  // before anything is written or removed.
  const Case cases[] = {
      {nul, std::string("fine"), sftp_refused},
      {std::string("fine"), nul, restic_refused},
      {std::nullopt, nul, restic_refused},
      {std::string(""), nul, restic_refused},  // not even the removal happens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    store(kAccountSftp, "old sftp");
    store(kAccountRestic, "old restic");
    EXPECT_EQ(text_of(cmd::update_secrets(app, c.sftp, c.restic)), c.expected);
    EXPECT_EQ(read_secret(*keyring, kAccountSftp), "old sftp");
    EXPECT_EQ(read_secret(*keyring, kAccountRestic), "old restic");
  }
  // write_secret itself refuses such a value, so the store keeps the old one even when the command
  // is bypassed.
  const Status direct = write_secret(*keyring, kAccountRestic, nul);
  ASSERT_FALSE(direct);
  EXPECT_EQ(read_secret(*keyring, kAccountRestic), "old restic");
}

// The same bodies with the credential store's bus gone.
class KeyringUnavailable : public Commands {};

TEST_F(KeyringUnavailable, PasswordCommandsAnswerTheStoreError) {
  // The store's own error text is kept from this first call, and every later failure must repeat
  // it exactly.
  const Reply written = cmd::update_secrets(app, std::string("s1"), std::string("r1"));
  ASSERT_FALSE(written.ok());
  const std::string store_error = written.error();
  EXPECT_NE(store_error.find("Could not connect"), std::string::npos) << store_error;
  // Removing is an error too: the caller must not believe the password gone.
  EXPECT_EQ(text_of(cmd::update_secrets(app, std::string(""), std::nullopt)),
            "error: " + store_error);
  EXPECT_EQ(text_of(cmd::update_secrets(app, std::nullopt, std::string("r1"))),
            "error: " + store_error);
  // An empty encryption password asks for no change, so it succeeds without reaching the store.
  // secrets_present reads an unreachable store as no passwords.
  EXPECT_EQ(text_of(cmd::update_secrets(app, std::nullopt, std::string(""))), "null");
  EXPECT_EQ(text_of(cmd::secrets_present(app)), R"({"restic":false,"sftp":false})");
}

TEST_F(KeyringUnavailable, ResetDoesTheRestAndTellsThePasswordsAreKept) {
  save_sample();
  shell.login.enabled = true;
  // The password removal fails, but the rest still happens: defaults are saved, launch at login is
  // turned off and both refreshes are made. Only the answer carries the store's error.
  const Reply reply = cmd::reset_app(app);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().starts_with(
      "The settings were reset, but the stored passwords could not be removed: Couldn't "
      "access platform secure storage: Could not connect"))
      << reply.error();
  EXPECT_EQ(test::read_file(config_path()), serialize_config_pretty(default_config()));
  EXPECT_FALSE(shell.login.enabled);
  EXPECT_EQ(sequence.entries().size(), 2u);
}

}  // namespace
}  // namespace zarvo

// The read-only bind mounts stay inside this process: its own mount namespace, with no
// propagation back to the system's.
int main(int argc, char** argv) {
  // unshare needs root. Marking / recursively private keeps the read-only binds from propagating
  // to the system's namespace. This must happen before any test runs, and on failure the program
  // stops so no mount reaches the system.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("cannot make a private mount namespace (run as root)");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
