#include "backup/backup_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "config/config.h"
#include "config/secrets.h"
#include "engine_fixture.h"
#include "test_support.h"

namespace zarvo {
namespace {

// The last 24 hourly snapshots stay as well, so that an hourly schedule keeps its day.
const std::vector<std::string> kRetentionArgs = {"forget", "--keep-hourly", "24", "--keep-daily",
                                                 "30",     "--keep-weekly", "12", "--keep-monthly",
                                                 "24",     "--keep-yearly", "5",  "--prune"};

// Builds the exact compact JSON of one progress record with its keys in order; the pieces are
// pasted in raw, so `current` and `message` must contain nothing JSON would escape.
std::string progress_json(const char* phase, const char* percent, const char* counters,
                          const char* current, const char* message) {
  return std::string(R"({"phase":")") + phase + R"(","percent":)" + percent + "," + counters +
         R"(,"current":")" + current + R"(","message":")" + message + "\"}";
}
constexpr const char* kZeroCounters =
    R"("files_done":0,"total_files":0,"bytes_done":0,"total_bytes":0)";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  // The old directory is saved before the change and restored in the destructor; the working
  // directory is shared by the whole process.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// One backup scenario: the fake restic, an in-memory password and a private config home. The
// two folders exist: "docs" in the scenario and "-odd folder" relative to the working
// directory, the scenario as well.
struct Scenario {
  Scenario() {
    std::filesystem::create_directories(docs);
    std::filesystem::create_directories(f.scenario() / "-odd folder");
    AppConfig c = test::EngineFixture::sample_config();
    // The empty and blank excludes must be dropped, while " *.tmp " reaches restic with its spaces
    // kept.
    c.excludes = {"", "  ", " *.tmp ", "node_modules"};
    // The relative "-odd folder" starts with a dash, so it shows that folders are passed after
    // "--" and not read as options.
    c.folders = {docs, "-odd folder"};
    f.config.config = c;
    f.secrets.put(kAccountRestic, "repo-pw");
  }

  AppHandle app() { return f.handle(); }
  AppConfig live() { return config_snapshot(f.config); }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : f.events.events()) names.push_back(e.name);
    return names;
  }
  std::vector<std::string> progress_payloads() {
    std::vector<std::string> out;
    for (const auto& e : f.events.events_named("backup://progress")) out.push_back(e.payload);
    return out;
  }
  // The fake restic's backup waits at this pipe until release() writes a line to it.
  void gate_backup() {
    // Opening a FIFO for reading blocks until a writer appears, so the fake backup stays running
    // until release().
    ASSERT_EQ(mkfifo((f.scenario() / "gate").c_str(), 0600), 0);
    f.set_script("backup", "read -r _ < \"$dir/gate\"\nexit 0\n");
  }
  void release() { test::write_file(f.scenario() / "gate", "go\n"); }

  void expect_failure_recorded(const std::string& message) {
    const AppConfig c = live();
    EXPECT_EQ(c.last_status, LastStatus::kError);
    EXPECT_EQ(c.last_error, message);
    // A failed run still stamps last_backup with the fixture clock's time.
    EXPECT_EQ(c.last_backup, f.clock.now());
    EXPECT_FALSE(f.runtime.running.load());
    // Two redraws: one when the run starts and one when it ends.
    EXPECT_EQ(f.tray.count(), 2);
    EXPECT_TRUE(logs.contains("error", "zarvo_backup_lib", "backup failed: " + message));
  }

  test::EngineFixture f;
  // Members are built in order, so f exists before the directory change and is destroyed after the
  // old directory is restored.
  ScopedCwd cwd{f.scenario()};
  std::string docs = (f.scenario() / "docs").string();
  std::string config_home = (f.scenario() / "config-home").string();
  // Keeps the saved configuration inside the scenario, where load_config reads it back.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.c_str()};
  test::ScopedEnv hostname{"HOSTNAME", "testhost"};
  test::LogCapture logs;
};

TEST(BackupRun, SuccessStreamsProgressThenDoneThenRetentionAndRecords) {
  Scenario t;
  // Only well-formed objects whose message_type is "status" give progress: the verbose_status
  // line, the numeric type, the missing type, the bad, blank, array and truncated lines are all
  // skipped, and the CRLF line is still read. Wrong-typed fields become 0, a "current" that is not
  // a string becomes empty, 1.5 gives 150.0 without clamping, and the last summary wins over the
  // first.
  t.f.set_stdout(
      "backup",
      std::string() +
          R"({"message_type":"status","percent_done":0.5,"files_done":3,"total_files":6,"bytes_done":300,"total_bytes":600,"current_files":["/a","/b"]})"
          "\n"
          R"({"message_type":"status"})"
          "\n"
          R"({"message_type":"verbose_status","action":"new"})"
          "\n"
          R"({"message_type":7})"
          "\n"
          R"({"percent_done":0.5})"
          "\n"
          "not json\n"
          "\n"
          "[1,2]\n"
          R"({"message_type":"status")"
          "\n"
          R"({"message_type":"summary","files_new":1,"files_changed":0,"data_added":0})"
          "\n"
          R"({"message_type":"status","percent_done":1,"current_files":[]})"
          "\r\n"
          R"({"message_type":"status","percent_done":"0.5","files_done":-1,"total_files":2.5,"bytes_done":"7","total_bytes":18446744073709551615,"current_files":[7,"/x"]})"
          "\n"
          R"({"message_type":"status","percent_done":1.5,"current_files":"/y"})"
          "\n"
          R"({"message_type":"summary","files_new":2,"files_changed":3,"data_added":1280})"
          "\n");
  // restic warns about a missing folder and still succeeds.
  t.f.set_stderr("backup", "/gone does not exist, skipping\n");

  run_backup(t.app());

  // Eight events: status with running true, five uploading records, the done record, then status
  // with the outcome.
  EXPECT_EQ(t.event_names(),
            (std::vector<std::string>{"status://changed", "backup://progress", "backup://progress",
                                      "backup://progress", "backup://progress", "backup://progress",
                                      "backup://progress", "status://changed"}));
  EXPECT_EQ(
      t.progress_payloads(),
      (std::vector<std::string>{
          progress_json("uploading", "50.0",
                        R"("files_done":3,"total_files":6,"bytes_done":300,"total_bytes":600)",
                        "/a", ""),
          progress_json("uploading", "0.0", kZeroCounters, "", ""),
          progress_json("uploading", "100.0", kZeroCounters, "", ""),
          progress_json(
              "uploading", "0.0",
              R"("files_done":0,"total_files":0,"bytes_done":0,"total_bytes":18446744073709551615)",
              "", ""),
          progress_json("uploading", "150.0", kZeroCounters, "", ""),
          progress_json("done", "100.0", kZeroCounters, "", "Backup complete"),
      }));
  const auto status = t.f.events.events_named("status://changed");
  EXPECT_NE(status.front().payload.find(R"("running":true)"), std::string::npos);
  EXPECT_NE(status.back().payload.find(R"("running":false,)"), std::string::npos);
  EXPECT_NE(status.back().payload.find(R"("last_status":"ok")"), std::string::npos);

  ASSERT_EQ(t.f.call_count(), 2);
  const std::vector<std::string> backup_args = t.f.call_args(0);
  // Four arguments come before "backup", the first of them "-o", followed by thirteen backup
  // arguments.
  ASSERT_EQ(backup_args.size(), 4u + 13u);
  EXPECT_EQ(backup_args[0], "-o");
  // The built-in exclude comes before the user's, and the blank excludes are gone.
  EXPECT_EQ(std::vector<std::string>(backup_args.begin() + 4, backup_args.end()),
            (std::vector<std::string>{"backup", "--json", "--host", "testhost", "--exclude",
                                      ".zarvo-backup-restore-*", "--exclude", " *.tmp ",
                                      "--exclude", "node_modules", "--", t.docs, "-odd folder"}));
  const std::vector<std::string> retention_args = t.f.call_args(1);
  EXPECT_EQ(std::vector<std::string>(retention_args.begin() + 4, retention_args.end()),
            kRetentionArgs);
  EXPECT_EQ(t.f.call_env(0).at("RESTIC_PASSWORD"), "repo-pw");

  const AppConfig c = t.live();
  EXPECT_EQ(c.last_status, LastStatus::kOk);
  EXPECT_EQ(c.last_error, std::nullopt);
  EXPECT_EQ(c.last_backup, t.f.clock.now());
  // The recorded outcome was also written to the scenario's config home.
  EXPECT_EQ(load_config(), c);  // and saved
  EXPECT_FALSE(t.f.runtime.running.load());
  EXPECT_EQ(t.f.tray.count(), 2);
  EXPECT_TRUE(t.logs.contains("info", "zarvo_backup_lib",
                              "backup complete: 2 new, 3 changed, 1.2 KiB added to repo"));
}

TEST(BackupRun, SilentSuccessLogsAnEmptySummary) {
  Scenario t;
  run_backup(t.app());
  // With no output from restic, only the done record is sent and the summary in the log is empty.
  EXPECT_EQ(t.progress_payloads(), (std::vector<std::string>{progress_json(
                                       "done", "100.0", kZeroCounters, "", "Backup complete")}));
  EXPECT_TRUE(t.logs.contains("info", "zarvo_backup_lib", "backup complete: "));
  EXPECT_EQ(t.live().last_status, LastStatus::kOk);
}

// Each failure happens before restic starts: no call, no progress record, only the two status
// events and the recorded error.
TEST(BackupRun, FailureBeforeResticStartsSendsNoProgress) {
  const struct {
    const char* name;
    std::function<void(Scenario&)> arrange;
    std::string message;  // a prefix for the spawn failure, whose reason is the system's
  } cases[] = {
      {"no folders", [](Scenario& t) { t.f.config.config.folders.clear(); },
       "No folders selected to back up."},
      {"no repository password", [](Scenario& t) { t.f.secrets.erase(kAccountRestic); },
       "Encryption password not set. Complete setup first."},
      {"no program location", [](Scenario& t) { t.f.program.fail_with("no /proc"); },
       "restic sidecar unavailable: no /proc"},
      {"restic missing", [](Scenario& t) { t.f.remove_restic(); }, "failed to spawn restic: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario t;
    c.arrange(t);
    run_backup(t.app());
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{"status://changed", "status://changed"}));
    EXPECT_EQ(t.f.call_count(), 0);
    const std::string recorded = t.live().last_error.value_or("");
    // rfind with position 0 checks that the recorded error starts with the expected prefix.
    EXPECT_EQ(recorded.rfind(c.message, 0), 0u) << recorded;
    t.expect_failure_recorded(recorded);
  }
}

TEST(BackupRun, ResticFailureGivesTheErrorEventAndSkipsRetention) {
  // The message rules these cases show: blank lines are skipped and the first line left is
  // trimmed; an exit of 3 fails too; empty stderr names the exit code; a signal is named only when
  // stderr says nothing; a bad byte becomes U+FFFD; a Fatal line is chosen ahead of an earlier
  // line, which follows it in parentheses; a changed host key gets a fixed explanation.
  const struct {
    const char* exit;
    std::string stderr_text;
    std::string message;
  } cases[] = {
      {"1", "\n  \t\nFatal: wrong password or no key found  \r\nsecond\n",
       "Fatal: wrong password or no key found"},
      {"3", "Warning: at least one source file could not be read\n",
       "Warning: at least one source file could not be read"},
      {"1", "", "restic exited with code Some(1)"},
      {"2", " \n\t\n", "restic exited with code Some(2)"},
      {"KILL", "", "restic was ended by signal 9 (SIGKILL)"},
      {"TERM", "", "restic was ended by signal 15 (SIGTERM)"},
      {"KILL", "killed mid-way\n", "killed mid-way"},
      {"1", "Fatal: bad \xFF byte\n", "Fatal: bad \xEF\xBF\xBD byte"},
      // restic's own verdict comes first, not a notice before it.
      {"1", "subprocess ssh: Connection closed by 127.0.0.1\n  Fatal: unable to open repository \n",
       "Fatal: unable to open repository (subprocess ssh: Connection closed by 127.0.0.1)"},
      {"1",
       "@@@@@@@@@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
       "Host key verification failed.\nFatal: unable to start the sftp session\n",
       "The server's host key has changed: someone may be intercepting the connection. If the "
       "server was reinstalled, remove its old key from your known_hosts file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Scenario t;
    t.f.set_exit("backup", c.exit);
    t.f.set_stderr("backup", c.stderr_text);
    run_backup(t.app());
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{"status://changed", "backup://progress",
                                                         "status://changed"}));
    EXPECT_EQ(t.progress_payloads().back(),
              progress_json("error", "0.0", kZeroCounters, "", c.message.c_str()));
    // A failed backup makes no retention call.
    EXPECT_EQ(t.f.call_count(), 1);  // no retention
    t.expect_failure_recorded(c.message);
  }
}

TEST(BackupRun, ErrorTailKeepsTheLast4000BytesFromALineBoundary) {
  const struct {
    std::string name;
    std::string stderr_text;
    std::string message;
  } cases[] = {
      // 34-byte lines: the cut falls inside one, which is dropped whole.
      {"cut inside a line", repeat("an early line that the tail drops\n", 2000),
       "an early line that the tail drops"},
      // The last 4000 bytes hold no line feed but the last: the cut falls inside a two-byte
      // character and moves on to the next; the rest of the cut line is all there is.
      {"one long line", repeat("\xC3\xA9", 3000) + "\n", repeat("\xC3\xA9", 1999)},
      {"a Fatal line after the cut", repeat("an early line\n", 2000) + "Fatal: ends\n",
       "Fatal: ends (an early line)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario t;
    t.f.set_stderr("backup", c.stderr_text);
    t.f.set_exit("backup", "1");
    run_backup(t.app());
    t.expect_failure_recorded(c.message);
  }
}

TEST(BackupRun, TriggerDuringARunIsIgnored) {
  Scenario t;
  t.gate_backup();
  // backup_now_task does not wait for the run, so the later checks poll until the fake restic has
  // been called.
  backup_now_task(t.app());
  ASSERT_TRUE(test::wait_for([&] { return t.f.call_count() == 1; }));
  ASSERT_TRUE(t.f.runtime.running.load());
  const auto events_before = t.f.events.events().size();
  const int tray_before = t.f.tray.count();

  // A second trigger while the first run is still blocked at the gate must change nothing: no
  // events, no tray redraw, and no outcome recorded.
  run_backup(t.app());

  EXPECT_TRUE(
      t.logs.contains("info", "zarvo_backup_lib", "backup already running; ignoring trigger"));
  EXPECT_EQ(t.f.events.events().size(), events_before);
  EXPECT_EQ(t.f.tray.count(), tray_before);
  EXPECT_TRUE(t.f.runtime.running.load());
  EXPECT_EQ(t.live().last_status, LastStatus::kNever);

  t.release();
  ASSERT_TRUE(test::wait_for([&] { return !t.f.runtime.running.load(); }));
  // Three events in all: status at the start, the done record, and status at the end.
  ASSERT_TRUE(test::wait_for([&] { return t.f.events.events().size() == 3u; }));
  EXPECT_EQ(t.f.call_count(), 2);  // the one backup and its retention
  EXPECT_EQ(t.live().last_status, LastStatus::kOk);
}

TEST(BackupRun, ChangesMadeDuringTheRunAreKept) {
  Scenario t;
  t.gate_backup();
  backup_now_task(t.app());
  ASSERT_TRUE(test::wait_for([&] { return t.f.call_count() == 1; }));
  {
    // The edits are made under the configuration's own mutex while restic is blocked, as another
    // part of the app would make them.
    std::lock_guard lock(t.f.config.mutex);
    t.f.config.config.folders.push_back("/home/u1/music");
    t.f.config.config.schedule = Schedule::kHourly;
    t.f.config.config.paused = true;
  }
  t.release();
  ASSERT_TRUE(test::wait_for([&] { return t.f.events.events().size() == 3u; }));

  const AppConfig c = t.live();
  EXPECT_EQ(c.folders.back(), "/home/u1/music");
  EXPECT_EQ(c.schedule, Schedule::kHourly);
  EXPECT_TRUE(c.paused);
  EXPECT_EQ(c.last_status, LastStatus::kOk);
  // The outcome is merged into the configuration as it is now, keeping the edits, and that is what
  // gets saved.
  EXPECT_EQ(load_config(), c);
}

TEST(BackupRun, SecondaryFailuresLeaveTheRunASuccess) {
  Scenario t;
  // Retention fails, every event fails, and the config home is a plain file so saving fails; none
  // of these may turn the finished backup into a failure.
  t.f.set_exit("forget", "1");
  t.f.set_stderr("forget", "Fatal: unable to prune\n");
  t.f.events.fail_with("page gone");
  test::write_file(t.config_home, "a file where the configuration directory should be");

  run_backup(t.app());

  EXPECT_TRUE(t.logs.contains("warning", "zarvo_backup_lib",
                              "retention prune failed: restic forget/prune failed: Fatal: unable "
                              "to prune"));
  EXPECT_TRUE(t.logs.contains("info", "zarvo_backup_lib", "backup complete: "));
  const AppConfig c = t.live();
  EXPECT_EQ(c.last_status, LastStatus::kOk);
  EXPECT_EQ(c.last_error, std::nullopt);
  EXPECT_FALSE(t.f.runtime.running.load());
  EXPECT_EQ(t.f.tray.count(), 2);
  // The outcome stays in memory; that it could not be saved is logged.
  const auto records = t.logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const test::LogRecord& r) {
    return r.level == "warning" && r.target == "zarvo_backup_lib::config" &&
           r.text.starts_with("config save failed: ");
  }));
}

}  // namespace
}  // namespace zarvo

namespace zarvo {
namespace {

// A status or summary line longer than the runner's pieces (a long file name in
// "current_files", say) is read whole, not lost.
TEST(BackupRunLongLines, StatusAndSummaryLongerThanTheRunnersPiecesAreRead) {
  Scenario t;
  // A name of 196609 bytes ends up whole in a single progress record.
  const std::string long_name = "/" + std::string(3 * 64 * 1024, 'n');
  // The summary line is padded with 100 KiB of spaces and must still be read for the log.
  t.f.set_stdout(
      "backup",
      R"({"message_type":"status","percent_done":0.25,"current_files":[")" + long_name + "\"]}\n" +
          R"({"message_type":"summary","files_new":7,"files_changed":1,"data_added":2048,"pad":")" +
          std::string(100 * 1024, ' ') + "\"}\n");
  run_backup(t.app());
  const auto progress = t.progress_payloads();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], progress_json("uploading", "25.0", kZeroCounters, long_name.c_str(), ""));
  EXPECT_TRUE(t.logs.contains("info", "zarvo_backup_lib",
                              "backup complete: 7 new, 1 changed, 2.0 KiB added to repo"));
}

}  // namespace
}  // namespace zarvo

namespace zarvo {
namespace {

// restic skips a folder that is not there and still exits 0: such a run backs up the others
// and is recorded as an error naming the missing ones, and retention does not run after it.
TEST(BackupRunMissingFolders, ExistingFoldersAreBackedUpAndTheMissingOnesNamed) {
  Scenario t;
  const std::string gone = (t.f.scenario() / "gone").string();
  // A name that was not UTF-8 was saved with U+FFFD and no longer names the folder.
  const std::string replaced = (t.f.scenario() / "caf\xEF\xBF\xBD").string();
  // The folder on disk has the raw 0xE9 byte while the configuration holds U+FFFD, so the
  // configured path is missing.
  std::filesystem::create_directories(t.f.scenario() / "caf\xE9");
  t.f.config.config.folders = {gone, t.docs, replaced};

  run_backup(t.app());

  ASSERT_EQ(t.f.call_count(), 1);  // no retention after it
  const std::vector<std::string> args = t.f.call_args(0);
  // Only the existing folder is passed after "--".
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--", t.docs}));
  // The missing folders are named in configuration order, separated by a comma and a space.
  const std::string message = "Folders not found, not backed up: " + gone + ", " + replaced;
  EXPECT_EQ(t.progress_payloads().back(),
            progress_json("error", "0.0", kZeroCounters, "", message.c_str()));
  t.expect_failure_recorded(message);
  const auto status = t.f.events.events_named("status://changed");
  // The recorded error turns the tray red in the final status event.
  EXPECT_NE(status.back().payload.find(R"("tray":"red")"), std::string::npos)
      << status.back().payload;
}

TEST(BackupRunMissingFolders, NoFolderThereStartsNoRestic) {
  Scenario t;
  const std::string gone = (t.f.scenario() / "gone").string();
  t.f.config.config.folders = {gone};
  // With no configured folder present, restic never starts and no progress record is sent.
  run_backup(t.app());
  EXPECT_EQ(t.f.call_count(), 0);
  EXPECT_TRUE(t.progress_payloads().empty());
  t.expect_failure_recorded("Folders not found, not backed up: " + gone);
}

}  // namespace
}  // namespace zarvo
