// Where the configuration file is, what loading it gives, and the changes made through the
// shared state.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config_file_fixture.h"
#include "platform/dirs.h"
#include "test_support.h"

namespace zarvo {
namespace {

using test::ConfigFile;
using test::entries;
using test::fixture;
using test::mode_of;
namespace fs = std::filesystem;

// XDG_CONFIG_HOME is used only when it is an absolute path. Relative, empty and unset values all
// fall back to HOME/.config, here a fresh temporary home.
TEST_F(ConfigFile, PathFollowsAbsoluteXdgElseHome) {
  struct Case {
    const char* xdg;
    fs::path expected;
  };
  test::TempDir home_dir;
  test::ScopedEnv home_env("HOME", home_dir.path().c_str());
  const fs::path by_home = home_dir.path() / ".config" / "zarvo-backup" / "config.json";
  const Case cases[] = {
      {tmp.path().c_str(), file},
      {"relative/dir", by_home},
      {"", by_home},
      {nullptr, by_home},
  };
  // With umask 022, any folder config_path creates should come out 0755, as the two mode checks
  // after the loop expect.
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    test::ScopedEnv env("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(config_path(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    // Asking for the path creates its parent folder but never the file itself.
    EXPECT_TRUE(fs::is_directory(c.expected.parent_path()));
    EXPECT_FALSE(fs::exists(c.expected));
  }
  ::umask(old_umask);
  EXPECT_EQ(mode_of(home_dir.path() / ".config"), 0755u);
  EXPECT_EQ(mode_of(by_home.parent_path()), 0755u);
}

// The fixture sets HOME to /home/tester. An empty or unset HOME falls back to the password entry
// of the current user.
TEST_F(ConfigFile, HomeIsTheVariableElseThePasswordEntry) {
  EXPECT_EQ(platform::home_dir(), fs::path("/home/tester"));
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    test::ScopedEnv env("HOME", value);
    EXPECT_EQ(platform::home_dir(), fs::path(pw->pw_dir));
  }
}

TEST_F(ConfigFile, DefaultRecordHoldsTheHomeDirectoryAsText) {
  EXPECT_EQ(default_config().folders, std::vector<std::string>{"/home/tester"});
  // A home path that is not UTF-8 is stored as text, with the byte 0xFF replaced by U+FFFD (EF BF
  // BD).
  test::ScopedEnv odd("HOME", "/home/\xFF");
  EXPECT_EQ(default_config().folders, std::vector<std::string>{"/home/\xEF\xBF\xBD"});
}

TEST_F(ConfigFile, MissingFileGivesDefaultsSilently) {
  test::LogCapture log;
  EXPECT_EQ(load_config(), default_config());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(file));  // start-up writes nothing
  // A link that points nowhere counts as a missing file, so it also loads as defaults with no
  // warning.
  fs::create_symlink("nowhere.json", file);
  EXPECT_EQ(load_config(), default_config());
  EXPECT_FALSE(config_warning_logged(log));
}

TEST_F(ConfigFile, UnreadableFileLogsWarningAndGivesDefaults) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string fault;
  };
  const Case cases[] = {
      {"not UTF-8", [&] { test::write_file(file, "{\"folders\":[\"/home/\xFF\"]}"); },
       "read failed (not UTF-8 text)"},
      {"a directory", [&] { fs::create_directory(file); },
       "read failed (Is a directory (os error 21))"},
      {"a link loop", [&] { fs::create_symlink("config.json", file); },
       "read failed (Too many levels of symbolic links (os error 40))"},
      // Nothing writes to it, so it reads as empty instead of stopping start-up.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "parse failed (EOF while parsing a value at line 1 column 1)"},
  };
  // Each case clears the previous case's directory, link or FIFO first. The warning reads "config
  // <fault>; using defaults", with the system's error text inside the fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.make();
    test::LogCapture log;
    EXPECT_EQ(load_config(), default_config());
    EXPECT_TRUE(log.contains("warning", "zarvo_backup_lib::config",
                             "config " + c.fault + "; using defaults"));
  }
}

TEST_F(ConfigFile, MalformedFileLogsWarningAndGivesDefaults) {
  test::LogCapture log;
  // Schedule names are lower case, so "Daily" is an unknown variant. The column in the message is
  // where the parser stopped in this text.
  test::write_file(file, "{\"schedule\":\"Daily\"}");
  EXPECT_EQ(load_config(), default_config());
  EXPECT_TRUE(log.contains("warning", "zarvo_backup_lib::config",
                           "config parse failed (unknown variant \"Daily\", expected one of "
                           "`manual`, `hourly`, `every6hours`, `daily`, `weekly` at line 1 "
                           "column 20); using defaults"));

  // Empty text, two objects in a row, a cut-off file and a wrongly typed field must each log
  // exactly one parse warning that names a line.
  for (const std::string& text : {std::string(), std::string("{} {}"), fixture("truncated.json"),
                                  fixture("wrong_type.json")}) {
    test::LogCapture one;
    test::write_file(file, text);
    EXPECT_EQ(load_config(), default_config()) << text;
    const auto records = one.records();
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].level, "warning");
    EXPECT_EQ(records[0].target, "zarvo_backup_lib::config");
    EXPECT_EQ(records[0].text.rfind("config parse failed (", 0), 0u) << records[0].text;
    EXPECT_NE(records[0].text.find(" at line "), std::string::npos) << records[0].text;
  }
  // Loading never rewrites a bad file, so the last fixture written is still there byte for byte.
  EXPECT_EQ(test::read_file(file), fixture("wrong_type.json"));  // nothing written back
}

TEST_F(ConfigFile, WellFormedFileIsTheRecord) {
  // An empty object gives the record's own defaults, not default_config: no folders, an all-empty
  // connection with port 0, a daily schedule and 5 connections.
  test::write_file(file, "{}");
  AppConfig empty = load_config();
  EXPECT_TRUE(empty.folders.empty());  // a missing key, not the home directory
  EXPECT_EQ(empty.excludes, default_excludes());
  EXPECT_EQ(empty.connection, (Connection{"", "", 0, ""}));
  EXPECT_EQ(empty.schedule, Schedule::kDaily);
  EXPECT_EQ(empty.connections, 5u);

  test::write_file(file, fixture("array_form.json"));
  AppConfig array = load_config();
  EXPECT_EQ(array.connection, (Connection{"h", "u", 22, "/p"}));
  EXPECT_EQ(array.schedule, Schedule::kHourly);
  EXPECT_EQ(array.last_backup, (UtcTime{1710027000, 0}));
}

TEST_F(ConfigFile, WriteConnectionTrimsDefaultsPortAndSaves) {
  ConfigState state(sample());
  const AppConfig before = state.config;
  ASSERT_TRUE(
      write_connection(state, " \xC2\xA0host.example\xE3\x80\x80", "\tuser \n", 0, " /srv/a b ")
          .ok());
  AppConfig expected = before;
  expected.connection = {"host.example", "user", 22, "/srv/a b"};
  // The change is visible in the shared state and in the file written to disk, and every other
  // field is left as it was.
  EXPECT_EQ(config_snapshot(state), expected);
  EXPECT_EQ(load_config(), expected);

  ASSERT_TRUE(write_connection(state, "h", "u", 2222, "/p").ok());
  EXPECT_EQ(state.config.connection, (Connection{"h", "u", 2222, "/p"}));
}

TEST_F(ConfigFile, WriteConnectionKeepsTheChangeWhenTheSaveFails) {
  const fs::path blocker = tmp.path() / "blocker";
  test::write_file(blocker, "x");
  // Pointing the configuration home at a regular file makes the save fail with ENOTDIR.
  test::ScopedEnv env("XDG_CONFIG_HOME", blocker.c_str());
  ConfigState state(sample());
  const Status saved = write_connection(state, "new", "user", 0, "/p");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  // The failed save still leaves the new connection, with its defaulted port, in the shared state,
  // and the other fields untouched.
  EXPECT_EQ(state.config.connection, (Connection{"new", "user", 22, "/p"}));
  EXPECT_EQ(state.config.schedule, Schedule::kHourly);
}

TEST_F(ConfigFile, GetConfigIsTheCompactRecord) {
  ConfigState state(default_config());
  state.config.last_backup = UtcTime{1710027000, 0};
  state.config.last_status = LastStatus::kOk;
  // The JSON is compact and keeps this key order. last_backup is written with a Z suffix, and an
  // unset last_error is null.
  EXPECT_EQ(get_config(state),
            R"({"configured":false,"connection":{"host":"","user":"","port":0,"path":""},)"
            R"("folders":["/home/tester"],"excludes":["node_modules",".git","__pycache__",)"
            R"("*.pyc",".Trash",".Trash-*","$RECYCLE.BIN","*.tmp","*.temp",".cache","Cache",)"
            R"("*.log"],"schedule":"daily","bandwidth_limit_kib":0,"connections":5,)"
            R"("paused":false,"last_backup":"2024-03-09T23:30:00Z","last_status":"ok",)"
            R"("last_error":null})");
}

}  // namespace
}  // namespace zarvo
