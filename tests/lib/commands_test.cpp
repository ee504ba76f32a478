// The bodies of the backup, retention, chooser and snapshot commands against the fake restic
// and a stand-in shell: what each answers and which restic calls it makes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "backup/repository_gate.h"
#include "commands_fixture.h"
#include "lib/commands/backup_commands.h"
#include "lib/commands/snapshot_commands.h"
#include "status/status.h"

namespace zarvo::test {
namespace {

using lib::commands::Reply;

// --- backup_now and run_retention ---

TEST_F(Commands, BackupNowRefusesBeforeSetupAndWhileABackupRuns) {
  // Each case fixes both flags before the call and names the exact reply expected.
  struct Case {
    bool configured;
    bool running;
    std::string expected;
  };
  // Setup is checked before the running flag: the second case has a run under way and still gets
  // the setup message.
  const Case cases[] = {
      {false, false, "error: Complete setup before running a backup."},
      {false, true, "error: Complete setup before running a backup."},
      {true, true, "error: A backup is already running."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + std::to_string(c.running));
    {
      std::lock_guard lock(config.mutex);
      config.config.configured = c.configured;
    }
    runtime.running = c.running;
    EXPECT_EQ(reply_text(lib::commands::backup_now(app())), c.expected);
  }
  // The last case leaves the flag set, so it is cleared before the checks that follow.
  runtime.running = false;
  EXPECT_EQ(call_count(), 0);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(Commands, BackupNowAnswersAtOnceAndTheRunReportsItself) {
  configure();
  {
    std::lock_guard lock(config.mutex);
    // With no folders the run fails before restic starts, so there is no restic call and no
    // progress event, only the recorded error.
    config.config.folders.clear();
  }
  // The command replies null once the run is started; its outcome arrives only through status
  // events and the config.
  EXPECT_EQ(reply_text(lib::commands::backup_now(app())), "null");
  // Two status events and a cleared running flag mark the run's end; the config is read only after
  // both.
  ASSERT_TRUE(wait_for([&] { return status_events().size() == 2 && !runtime.running; }));
  EXPECT_EQ(config_snapshot(config).last_error, "No folders selected to back up.");
  EXPECT_TRUE(events.events_named("backup://progress").empty());
  EXPECT_EQ(call_count(), 0);
}

TEST_F(Commands, QuickBackupNowCallsGiveOneRun) {
  configure();
  // restic's backup waits until the test opens the gate.
  const std::filesystem::path gate = scenario() / "gate";
  // A named pipe: the fake backup's read blocks until the test writes to it, which holds the run
  // open while more triggers arrive.
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  set_script("backup", "read -r _ < \"$dir/gate\"\n");
  LogCapture logs;
  // Two triggers in quick succession: the second may be refused outright or accepted and then
  // dropped on its worker, but only one backup reaches restic.
  const Reply first = lib::commands::backup_now(app());
  const Reply second = lib::commands::backup_now(app());
  EXPECT_EQ(reply_text(first), "null");
  EXPECT_TRUE(reply_text(second) == "null" ||
              reply_text(second) == "error: A backup is already running.")
      << reply_text(second);
  // Once restic's first call is seen, the run surely holds the flag, so a third trigger must be
  // refused.
  ASSERT_TRUE(wait_for([&] { return call_count() == 1; }));
  EXPECT_EQ(reply_text(lib::commands::backup_now(app())), "error: A backup is already running.");
  // Only an accepted second trigger has a log line to wait for.
  if (second) {
    // The second task met the claimed flag; it must have given up before the gate opens.
    ASSERT_TRUE(wait_for([&] {
      return logs.contains("info", "zarvo_backup_lib", "backup already running; ignoring trigger");
    }));
  }
  write_file(gate, "open\n");
  // Retention runs before the final status is sent.
  ASSERT_TRUE(wait_for([&] { return !runtime.running && status_events().size() == 2; }));
  EXPECT_EQ(subcommands().size(), 2u);  // the backup and the retention after it
  EXPECT_EQ(subcommands()[0][0], "backup");
  EXPECT_EQ(subcommands()[1][0], "forget");
  EXPECT_EQ(events.events_named("backup://progress").size(), 1u);  // its "done"
}

TEST_F(Commands, RunRetentionAnswersAfterRestic) {
  struct Case {
    const char* name;
    bool password;
    std::string host;
    std::string_view stderr_text;
    std::string_view exit_code;
    std::string expected;
  };
  const std::string host = "nas.example";
  // Each case sets the host, the restic password, and forget's stderr and exit code; only the
  // cases with both a password and a host reach restic.
  const Case cases[] = {
      {"no password", false, host, "", "0", "error: " + std::string(kNoPassword)},
      {"prune fails", true, host, "\n  Fatal: unable to open config file: no such file\nmore\n",
       "1", "error: restic forget/prune failed: Fatal: unable to open config file: no such file"},
      {"success", true, host, "", "0", "null"},
      // Never set up: restic is not started (ssh would print its usage).
      {"no connection", true, "", "", "0", "error: Complete setup first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty host makes the command answer "Complete setup first." before restic starts.
    ASSERT_TRUE(update_config(config, [&](AppConfig& a) { a.connection.host = c.host; }).ok());
    if (c.password)
      secrets.put(kAccountRestic, "restic secret");
    else
      secrets.erase(kAccountRestic);
    set_stderr("forget", c.stderr_text);
    set_exit("forget", c.exit_code);
    const AppConfig before = config_snapshot(config);
    EXPECT_EQ(reply_text(lib::commands::run_retention(app())), c.expected);
    EXPECT_EQ(config_snapshot(config), before);
  }
  // Only "prune fails" and "success" reach restic, both with the same fixed keep policy and
  // --prune; stderr's first non-blank line, trimmed, became the error.
  EXPECT_EQ(subcommands(),
            (std::vector<Args>(
                2, Args{"forget", "--keep-hourly", "24", "--keep-daily", "30", "--keep-weekly",
                        "12", "--keep-monthly", "24", "--keep-yearly", "5", "--prune"})));
  // Retention called directly sends no event and leaves the tray count at zero.
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(tray.count(), 0);
}

// A run under way keeps the repository: the command answers at once instead of waiting for
// it, and retention follows once the run has ended.
// Prune while another run uses the repository: a listing is waited for, and a restore (which
// may take hours) puts retention off until the repository is free. Neither run is held back.
TEST_F(Commands, RunRetentionWaitsForAListingAndIsPutOffDuringARestore) {
  configure();
  const std::filesystem::path gate = scenario() / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // Both the listing and the restore block on the same pipe and then print an empty JSON array.
  for (const char* sub : {"snapshots", "restore"})
    set_script(sub, "read -r _ < \"$dir/gate\"\necho '[]'\n");
  const auto gate_state = [&] { return repository_gate_state(config_snapshot(config)); };

  // A listing: Prune waits for it, then runs.
  std::future<Reply> listing = start([&] { return lib::commands::list_snapshots(app()); });
  // Retention is started only after the listing's restic call is seen, so the listing surely holds
  // the repository first.
  ASSERT_TRUE(wait_for([&] { return call_count() == 1; }));
  std::future<Reply> waiting = start([&] { return lib::commands::run_retention(app()); });
  // Expectations only, until the gate is open: an answered future must not wait on it for ever.
  EXPECT_TRUE(wait_for([&] { return gate_state().holds_waiting == 1; }));
  EXPECT_EQ(call_count(), 1);
  // One write releases the listing; forget has no script and needs none.
  write_file(gate, "open\n");
  EXPECT_EQ(reply_text(listing.get()), "[]");
  EXPECT_EQ(reply_text(waiting.get()), "null");
  // The retention's forget comes only after the listing, as the second call.
  ASSERT_EQ(call_count(), 2);
  EXPECT_EQ(subcommands()[1][0], "forget");

  // A restore: Prune answers at once, and retention runs once the restore has ended.
  const std::filesystem::path to = scenario() / "to";
  // A restore of the whole snapshot, with no include, which blocks on the pipe.
  std::future<Reply> restoring =
      start([&] { return lib::commands::restore_path(app(), "abc", std::nullopt, to.string()); });
  EXPECT_TRUE(wait_for([&] { return call_count() == 3; }));
  // During a restore, retention does not wait: it answers at once with this error and is put off.
  EXPECT_EQ(reply_text(lib::commands::run_retention(app())),
            "error: The repository is in use by a backup or a restore; retention will run as soon "
            "as it is free.");
  EXPECT_EQ(call_count(), 3);
  write_file(gate, "open\n");
  (void)restoring.get();
  // After the restore, the put-off retention runs on its own as the fourth call, and the put-off
  // flag clears.
  ASSERT_TRUE(wait_for([&] { return call_count() == 4 && !gate_state().put_off_running; }));
  EXPECT_EQ(subcommands()[3][0], "forget");
  EXPECT_TRUE(events.events().empty());
}

// --- the folder choosers ---

TEST_F(Commands, ChoosersAnswerThePathOrNull) {
  using Picker = Reply (*)(const lib::App&);
  // Each case names a picker, the played user's action on the open dialog, and the expected JSON
  // dump of the reply.
  struct Case {
    const char* name;
    Picker picker;
    std::function<void(PlayedDialogs&)> user;
    std::string expected;
  };
  // A cancel and a dropped callback both give null; a byte that is not UTF-8 comes back replaced,
  // so the reply stays valid UTF-8.
  const std::vector<Case> cases = {
      {"pick_folder, chosen", lib::commands::pick_folder,
       [](PlayedDialogs& d) { d.answer("/home/u1/Docs & \"Notes\""); },
       R"("/home/u1/Docs & \"Notes\"")"},
      {"pick_restore_dir, chosen", lib::commands::pick_restore_dir,
       [](PlayedDialogs& d) { d.answer("/tmp/r"); }, R"("/tmp/r")"},
      {"cancelled", lib::commands::pick_folder, [](PlayedDialogs& d) { d.answer(std::nullopt); },
       "null"},
      {"callback dropped unanswered", lib::commands::pick_restore_dir,
       [](PlayedDialogs& d) { d.drop(); }, "null"},
      {"not UTF-8", lib::commands::pick_folder,
       [](PlayedDialogs& d) { d.answer(std::string("/srv/caf\xe9/x", 11)); },
       "\"/srv/caf\xef\xbf\xbd/x\""},
  };
  // Counts the dialogs opened so far; each case waits until one more has appeared.
  std::size_t shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The picker runs on a worker and blocks until the played user acts.
    std::future<Reply> reply = start([&] { return c.picker(app()); });
    ASSERT_TRUE(shell.dialog_service.wait_for_choosers(++shown));
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    c.user(shell.dialog_service);
    // A strict dump: the text itself must be UTF-8, not only its serialisation.
    const Reply answer = reply.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->dump(), c.expected);
  }
  const auto titles = shell.dialog_service.titles();
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Select a folder to back up", "Choose where to restore",
                                      "Select a folder to back up", "Choose where to restore",
                                      "Select a folder to back up"}));
}

TEST_F(Commands, ChooserThatCannotBeShownAnswersNull) {
  // With the main thread's work dropped, the dialog is never shown, and the picker answers null
  // instead of waiting.
  shell.drop_main_work = true;  // the main loop has ended
  EXPECT_EQ(reply_text(lib::commands::pick_folder(app())), "null");
  lib::App windowless = app();
  // With no shell at all, the other picker answers null too.
  windowless.shell = nullptr;
  EXPECT_EQ(reply_text(lib::commands::pick_restore_dir(windowless)), "null");
  EXPECT_TRUE(shell.dialog_service.titles().empty());
}

// --- snapshots, statistics, listing, restore ---

TEST_F(Commands, ListSnapshotsAnswersTheRecordsNewestFirst) {
  configure();
  // bb22 is newer than aa11, so it comes first; missing fields become empty strings, null tags
  // become an empty array, the non-string path 7 is dropped, and tree is left out.
  set_stdout("snapshots",
             R"([{"id":"aa11","short_id":"aa","time":"2024-01-01T10:00:00Z","hostname":"h",)"
             R"("username":"u","paths":["/a",7,"/b"],"tags":null,"tree":"t"},)"
             R"({"id":"bb22","time":"2024-03-01T10:00:00.5+01:00","paths":[]}])");
  EXPECT_EQ(reply_text(lib::commands::list_snapshots(app())),
            R"([{"id":"bb22","short_id":"","time":"2024-03-01T10:00:00.5+01:00","hostname":"",)"
            R"("username":"","paths":[],"tags":[]},)"
            R"({"id":"aa11","short_id":"aa","time":"2024-01-01T10:00:00Z","hostname":"h",)"
            R"("username":"u","paths":["/a","/b"],"tags":[]}])");
  EXPECT_EQ(subcommands(), (std::vector<Args>{{"snapshots", "--json"}}));
}

TEST_F(Commands, GetStatsAnswersTheTotalsAndTheSnapshotCount) {
  configure();
  // snapshot_count comes from the length of the snapshots listing (2), not from restic's own
  // snapshots_count (9).
  set_stdout("stats", R"({"total_size":603968,"total_file_count":12,"snapshots_count":9})");
  set_stdout("snapshots", R"([{"id":"a"},{"id":"b"}])");
  EXPECT_EQ(reply_text(lib::commands::get_stats(app())),
            R"({"total_size":603968,"total_file_count":12,"snapshot_count":2})");
  EXPECT_EQ(subcommands(), (std::vector<Args>{{"stats", "--json", "--mode", "raw-data"},
                                              {"snapshots", "--json"}}));
  // A failing snapshot query only costs the count.
  set_exit("snapshots", "1");
  EXPECT_EQ(reply_text(lib::commands::get_stats(app())),
            R"({"total_size":603968,"total_file_count":12,"snapshot_count":0})");
}

TEST_F(Commands, ListDirAnswersTheFolderItsFoldersFirst) {
  configure();
  // The snapshot header, the listed folder /srv itself and the deeper /srv/A/deep are left out; a
  // CRLF line ending and a message_type record still count.
  set_stdout("ls",
             R"({"struct_type":"snapshot","time":"2024-01-01T10:00:00Z"})"
             "\n"
             R"({"struct_type":"node","path":"/srv","type":"dir","name":"srv"})"
             "\n"
             R"({"struct_type":"node","path":"/srv/b.txt","type":"file","size":5,"mtime":"m1"})"
             "\r\n"
             R"({"message_type":"node","path":"/srv/A","type":"dir","mtime":"m2"})"
             "\n"
             R"({"struct_type":"node","path":"/srv/A/deep","type":"file"})"
             "\n");
  // Folders come first, so A comes before b.txt; a missing size becomes 0, and the trailing slash
  // is dropped from the path given to restic.
  EXPECT_EQ(reply_text(lib::commands::list_dir(app(), "abc", "/srv/")),
            R"([{"name":"A","path":"/srv/A","kind":"dir","size":0,"mtime":"m2"},)"
            R"({"name":"b.txt","path":"/srv/b.txt","kind":"file","size":5,"mtime":"m1"}])");
  set_stdout("ls", R"({"struct_type":"snapshot","time":"2024-01-01T10:00:00Z"})");
  // A path made only of slashes lists the root, so no path argument is passed.
  EXPECT_EQ(reply_text(lib::commands::list_dir(app(), "abc", "//")), "[]");
  EXPECT_EQ(subcommands(),
            (std::vector<Args>{{"ls", "abc", "--json", "/srv"}, {"ls", "abc", "--json"}}));
}

TEST_F(Commands, RestorePathResolvesItsTarget) {
  configure();
  // As restic does: the include's entry (or, without one, a file) below --target.
  set_script("restore", R"sh(
target=""; include=""
while [ $# -gt 0 ]; do
  case "$1" in --target) target="$2"; shift ;; --include) include="$2"; shift ;; esac
  shift
done
[ -n "$include" ] || include=/all.txt
mkdir -p "$target$(dirname "$include")"
printf 'restored' > "$target$include"
)sh");
  const std::string src = (scenario() / "srv").string();
  std::filesystem::create_directories(src);
  struct Case {
    std::optional<std::string> include;
    std::string target;
    std::string staged_in;  // restic's target lies in this folder or one above it
    std::string restored;   // the file that comes back
  };
  // An empty, whitespace-only or "/" target restores the file in place; an absent or empty include
  // restores the script's fallback file into the target.
  const std::vector<Case> cases = {
      {src + "/a.txt", "", src, src + "/a.txt"},
      {src + "/b.txt", " \t\u3000", src, src + "/b.txt"},
      {src + "/c.txt", "/", src, src + "/c.txt"},
      {"/d.txt", src + "/to", src + "/to", src + "/to/d.txt"},
      {std::nullopt, src + "/all", src + "/all", src + "/all/all.txt"},
      {"", src + "/all2", src + "/all2", src + "/all2/all.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restored);
    EXPECT_EQ(reply_text(lib::commands::restore_path(app(), "abc", c.include, c.target)), "null");
    const Args args = subcommands().back();
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ((Args{args[0], args[1], args[2]}), (Args{"restore", "abc", "--target"}));
    const std::filesystem::path staged_in = std::filesystem::path(args[3]).parent_path();
    // Relative to the parent of restic's --target, staged_in must not start with "..": that parent
    // is staged_in or one of its ancestors.
    EXPECT_EQ(
        std::filesystem::path(c.staged_in).lexically_relative(staged_in).native().rfind("..", 0),
        std::string::npos)
        << staged_in;
    // An include adds --include and its value; an empty include counts as none.
    EXPECT_EQ(args.size(), c.include && !c.include->empty() ? 6u : 4u);
    EXPECT_EQ(read_file(c.restored), "restored");
  }
}

TEST_F(Commands, ReadingCommandsAnswerResticFailures) {
  struct Case {
    const char* name;
    const char* subcommand;
    std::function<Reply(const lib::App&)> call;
  };
  const std::vector<Case> cases = {
      {"list_snapshots", "snapshots", lib::commands::list_snapshots},
      {"get_stats", "stats", lib::commands::get_stats},
      {"list_dir", "ls",
       [](const lib::App& a) { return parsed(lib::commands::list_dir(a, "abc", "/")); }},
      {"restore_path", "restore",
       [this](const lib::App& a) {
         return lib::commands::restore_path(a, "abc", std::nullopt, scenario().string());
       }},
  };
  // The fake's default answer makes every subcommand here fail, with blank lines and spaces around
  // the fatal line.
  set_stderr("default", "\n  Fatal: no matching ID found for prefix \"abc\"  \nsecond line\n");
  set_exit("default", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the restic password, each command refuses before restic starts.
    EXPECT_EQ(reply_text(c.call(app())), "error: " + std::string(kNoPassword));
    secrets.put(kAccountRestic, "restic secret");
    // With the password, the error names the subcommand and keeps only the first non-blank stderr
    // line, trimmed.
    EXPECT_EQ(reply_text(c.call(app())), "error: restic " + std::string(c.subcommand) +
                                             " failed: Fatal: no matching ID found for prefix "
                                             "\"abc\"");
    secrets.erase(kAccountRestic);
  }
  // With no stats, get_stats asks for nothing more.
  EXPECT_EQ(call_count(), 4);
}

TEST_F(Commands, ArgumentsThatReadAsOptionsNeverReachRestic) {
  configure();
  struct Case {
    const char* name;
    std::function<Reply(const lib::App&)> call;
    std::string expected;
  };
  // A snapshot id or folder starting with a dash is refused before restic could read it as an
  // option; for restore, the id check fires even with an ordinary include.
  const std::vector<Case> cases = {
      {"list_dir id",
       [](const lib::App& a) { return parsed(lib::commands::list_dir(a, "--help", "/")); },
       "error: Invalid snapshot id."},
      {"list_dir path",
       [](const lib::App& a) {
         return parsed(lib::commands::list_dir(a, "abc", "--password-file=/x"));
       },
       "error: Invalid directory path."},
      {"restore_path id",
       [](const lib::App& a) { return lib::commands::restore_path(a, "-v", "/etc", "/tmp/to"); },
       "error: Invalid snapshot id."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_text(c.call(app())), c.expected);
  }
  EXPECT_EQ(call_count(), 0);
}

}  // namespace
}  // namespace zarvo::test
