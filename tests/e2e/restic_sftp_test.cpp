// The restic driver against real restic and a real SFTP server. One repository, created and
// backed up once for the whole suite, serves the reading tests; each restic call costs most
// of a second, so the suite keeps their number low.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/repository.h"
#include "sftp_server.h"

namespace zarvo::test {
namespace {
namespace fs = std::filesystem;

// The reason sshpass gives for a refused password; both wrong-password tests expect it after
// "connection failed: " or inside restic's verdict.
constexpr std::string_view kSftpRefused =
    "subprocess sshpass: Permission denied, please try again.";

class ResticOverSftp : public ::testing::Test {
 protected:
  // Runs once for the suite: builds the source tree, with docs/old.tmp matched by "*.tmp" and the
  // cache folder by "cache". It then initialises the repository, runs one backup and keeps its
  // logs, events, status flags and snapshot list in the statics below. The reading tests use those
  // instead of paying for more restic calls.
  static void SetUpTestSuite() {
    app_ = std::make_unique<EngineFixture>(Restic::kReal);
    repo_ = sftp_server().fresh_remote_dir();
    source_ = std::make_unique<TempDir>();
    root_ = source_->path() / "src";
    fs::create_directories(root_ / "docs" / "deep");
    fs::create_directories(root_ / "cache");
    write_file(root_ / "a.txt", "alpha\n");
    write_file(root_ / "B.txt", "bravo\n");
    write_file(root_ / "docs" / "notes.md", "notes\n");
    write_file(root_ / "docs" / "deep" / "z.txt", "zulu\n");
    write_file(root_ / "docs" / "old.tmp", "excluded by pattern\n");
    write_file(root_ / "cache" / "c.bin", "excluded by name\n");
    configure_on_server(*app_, repo_->path(), {root_.string()}, {"*.tmp", "cache"});

    // A failed init ends setup here; SetUp then fails every test with this text instead of letting
    // each run against a missing repository.
    if (auto init = init_repository(app_->handle(), app_->snapshot()); !init.ok()) {
      setup_error_ = "init: " + init.error();
      return;
    }
    // The capture covers only the backup, so backup_logs_ holds that run's records alone.
    LogCapture logs;
    backup_finished_ = app_->backup_and_wait();
    backup_logs_ = logs.records();
    backup_progress_ = app_->events.events_named("backup://progress");
    backup_status_running_ = app_->status_running();
    auto snapshots = query_snapshots(app_->handle(), app_->snapshot());
    if (snapshots.ok())
      snapshots_ = *snapshots;
    else
      snapshots_error_ = snapshots.error();
  }

  static void TearDownTestSuite() {
    app_.reset();
    repo_.reset();
    source_.reset();
  }

  void SetUp() override { ASSERT_FALSE(setup_error_) << *setup_error_; }

  static AppHandle app() { return app_->handle(); }
  static AppConfig config() { return app_->snapshot(); }
  // With a snapshot count other than one it records a failure and returns an empty static
  // SnapshotInfo, so callers still get a valid reference.
  static const SnapshotInfo& the_snapshot() {
    EXPECT_FALSE(snapshots_error_) << *snapshots_error_;
    if (snapshots_.size() != 1) {
      ADD_FAILURE() << "expected one snapshot, got " << snapshots_.size();
      static const SnapshotInfo none;
      return none;
    }
    return snapshots_[0];
  }

  static inline std::unique_ptr<EngineFixture> app_;
  static inline std::unique_ptr<RemoteDir> repo_;
  static inline std::unique_ptr<TempDir> source_;
  static inline fs::path root_;
  static inline std::optional<std::string> setup_error_;
  static inline bool backup_finished_ = false;
  static inline std::vector<LogRecord> backup_logs_;
  static inline std::vector<RecordedEvent> backup_progress_;
  static inline std::vector<bool> backup_status_running_;
  static inline std::vector<SnapshotInfo> snapshots_;
  static inline std::optional<std::string> snapshots_error_;

  // Every test gets its own restic cache.
  TempDir cache_;
  // Initialised after cache_ by declaration order, so the path lies in this test's own directory.
  ScopedEnv cache_env_{"RESTIC_CACHE_DIR", (cache_.path() / "cache").c_str()};
};

TEST_F(ResticOverSftp, InitAcceptsAnExistingRepositoryAndProbeTellsFoundFromAbsent) {
  // Init on a repository that already exists must succeed, not fail as a conflict.
  const Status again = init_repository(app(), config());
  EXPECT_TRUE(again.ok()) << again.error();

  const auto found = probe_repository(app(), config());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, ProbeOutcome::kFound);

  // The fresh directory does not exist yet, so the last check catches a probe that creates
  // anything there.
  const auto nowhere = sftp_server().fresh_remote_dir();
  AppConfig elsewhere = config();
  elsewhere.connection.path = nowhere->path().string();
  const auto absent = probe_repository(app(), elsewhere);
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_EQ(*absent, ProbeOutcome::kAbsent);
  EXPECT_FALSE(fs::exists(nowhere->path())) << "a probe must not create a repository";
}

// "backup complete: 4 new, 0 changed, {size} added to repo" with a size such as 2.4 KiB.
bool is_summary_line(std::string_view text) {
  // Example: "backup complete: 4 new, 0 changed, 2.4 KiB added to repo" leaves "2.4 KiB"; the
  // blank at 3 splits it into "2.4" and "KiB", which is accepted. A leading blank, no blank, or a
  // unit such as "GiB" is refused.
  constexpr std::string_view kHead = "backup complete: 4 new, 0 changed, ";
  constexpr std::string_view kTail = " added to repo";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return false;
  const std::string_view size =
      text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  const auto blank = size.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  const std::string_view number = size.substr(0, blank);
  const std::string_view unit = size.substr(blank + 1);
  return number.find_first_not_of("0123456789.") == std::string_view::npos &&
         (unit == "B" || unit == "KiB" || unit == "MiB");
}

TEST_F(ResticOverSftp, BackupSendsProgressThenDoneAndRecordsTheOutcome) {
  ASSERT_TRUE(backup_finished_) << "the backup did not end in time";

  ASSERT_GE(backup_progress_.size(), 2u);
  // Every payload but the last must be an upload update; the last is the done payload, checked
  // exactly below.
  for (std::size_t i = 0; i + 1 < backup_progress_.size(); ++i) {
    const auto p = nlohmann::json::parse(backup_progress_[i].payload, nullptr, false);
    ASSERT_TRUE(p.is_object()) << backup_progress_[i].payload;
    EXPECT_EQ(p["phase"], "uploading") << backup_progress_[i].payload;
    EXPECT_EQ(p["message"], "") << backup_progress_[i].payload;
    // restic's status lines carry totals only once its scan has ended, and a backup this
    // small on a busy machine may end before any such line; the mapping of the counters is
    // the fake restic's to show. Where totals came, they hold what was done.
    if (p["total_files"].get<std::uint64_t>() > 0) {
      EXPECT_LE(p["files_done"].get<std::uint64_t>(), p["total_files"].get<std::uint64_t>())
          << backup_progress_[i].payload;
    }
  }
  // The done payload resets every counter to zero and sets percent to 100, whatever the uploads
  // reported.
  EXPECT_EQ(backup_progress_.back().payload,
            R"({"phase":"done","percent":100.0,"files_done":0,"total_files":0,"bytes_done":0,)"
            R"("total_bytes":0,"current":"","message":"Backup complete"})");

  // Exactly one status event at the start with running true and one at the end with it false.
  EXPECT_EQ(backup_status_running_, (std::vector<bool>{true, false}));

  // The four files that no exclude matched are new; retention after the backup succeeded.
  bool logged = false;
  for (const auto& r : backup_logs_) {
    if (r.level == "info" && r.target == "zarvo_backup_lib" && is_summary_line(r.text))
      logged = true;
    // The backup succeeded, so retention ran after it and must not have logged a prune failure.
    EXPECT_EQ(r.text.find("retention prune failed"), std::string::npos) << r.text;
  }
  EXPECT_TRUE(logged) << "no summary line in the log";

  const AppConfig live = config();
  EXPECT_EQ(live.last_status, LastStatus::kOk);
  EXPECT_EQ(live.last_error, std::nullopt);
  EXPECT_TRUE(live.last_backup.has_value());
  // Reads the configuration file back, so the outcome is shown to be saved and not only held in
  // memory.
  const auto saved = parse_config(read_file(config_path()));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->last_status, LastStatus::kOk);
}

TEST_F(ResticOverSftp, SnapshotListHoldsTheBackup) {
  const SnapshotInfo& s = the_snapshot();
  EXPECT_EQ(s.paths, std::vector<std::string>{root_.string()});
  EXPECT_EQ(s.hostname, "zarvo-e2e");
  EXPECT_FALSE(s.time.empty());
  ASSERT_FALSE(s.short_id.empty());
  // rfind with position 0 tests a prefix: the short id must be the start of the full id.
  EXPECT_EQ(s.id.rfind(s.short_id, 0), 0u) << s.id << " " << s.short_id;
}

// One line per entry: kind, name, size; paths are checked against the listed directory.
// Each entry of a listing's text as "kind name size", with what is out of place.
std::vector<std::string> describe(const std::string& listing, const std::string& dir) {
  std::vector<std::string> out;
  // Parsing here throws on malformed text, which fails the test with an exception.
  for (const nlohmann::json& e : nlohmann::json::parse(listing)) {
    const std::string name = e.at("name");
    const std::string path = e.at("path");
    // For the top listing, dir is "/" and the expected path is "/name", not "//name".
    const std::string expected_path = (dir == "/" ? "" : dir) + "/" + name;
    out.push_back(e.at("kind").get<std::string>() + " " + name + " " +
                  std::to_string(e.at("size").get<std::uint64_t>()) +
                  (path == expected_path ? "" : " path=" + path) +
                  (e.at("mtime") == "" ? " no-mtime" : ""));
  }
  return out;
}

TEST_F(ResticOverSftp, ListDirectoryShowsOneLevelWithoutExcludedFiles) {
  // The first path component under the root: root_ "/tmp/x/src" gives "tmp", the only entry at the
  // top of the snapshot.
  const std::string top = root_.begin() == root_.end() ? "" : (++root_.begin())->string();
  const struct {
    std::string path;
    std::string dir;  // the directory the entries lie in
    std::vector<std::string> expected;
  } cases[] = {
      {"", "/", {"dir " + top + " 0"}},
      // Folders first; names compared without case, so a.txt comes before B.txt.
      {root_.string(), root_.string(), {"dir docs 0", "file a.txt 6", "file B.txt 6"}},
      {(root_ / "docs").string() + "/",
       (root_ / "docs").string(),
       {"dir deep 0", "file notes.md 6"}},
  };
  const std::string id = the_snapshot().id;
  for (const auto& c : cases) {
    SCOPED_TRACE("path " + c.path);
    const auto entries = list_directory_json(app(), config(), id, c.path);
    ASSERT_TRUE(entries.ok()) << entries.error();
    EXPECT_EQ(describe(*entries, c.dir), c.expected);
  }
}

TEST_F(ResticOverSftp, RestoreBringsFilesBackElsewhereAndInPlace) {
  const std::string id = the_snapshot().id;

  TempDir elsewhere;
  // A restore to another target recreates the full original path beneath it, hence
  // root_.relative_path() under elsewhere.
  Status st = restore_from_snapshot(app(), config(), id, (root_ / "a.txt").string(),
                                    elsewhere.path().string());
  ASSERT_TRUE(st.ok()) << st.error();
  const fs::path copy = elsewhere.path() / root_.relative_path();
  EXPECT_EQ(read_file(copy / "a.txt"), "alpha\n");
  // B.txt lies in the same folder, so its absence shows that only the named file was restored.
  EXPECT_FALSE(fs::exists(copy / "B.txt")) << "only the included file is restored";

  // Back to where it was backed up from: a changed file and a removed folder return.
  write_file(root_ / "docs" / "notes.md", "changed after the backup\n");
  fs::remove_all(root_ / "docs" / "deep");
  // Target "/" writes back to the original absolute paths, overwriting the changed notes.md and
  // recreating deep.
  st = restore_from_snapshot(app(), config(), id, (root_ / "docs").string(), "/");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_file(root_ / "docs" / "notes.md"), "notes\n");
  EXPECT_EQ(read_file(root_ / "docs" / "deep" / "z.txt"), "zulu\n");
}

TEST_F(ResticOverSftp, StatsCountTheSnapshotAndItsData) {
  const auto stats = repository_stats(app(), config());
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_GT(stats->total_size, 0u);
  EXPECT_EQ(stats->snapshot_count, 1u);
}

TEST_F(ResticOverSftp, RetentionKeepsTheOnlySnapshot) {
  const std::string id = the_snapshot().id;
  // With one snapshot, retention must keep it, with its id unchanged.
  const Status st = apply_retention(app(), config());
  ASSERT_TRUE(st.ok()) << st.error();
  const auto after = query_snapshots(app(), config());
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, id);
}

TEST_F(ResticOverSftp, WrongPasswordsGiveTheConnectionError) {
  const struct {
    const char* name;
    bool wrong_sftp;
    bool wrong_repository;
    std::string expected;
  } cases[] = {
      {"SFTP password", true, false, "connection failed: " + std::string(kSftpRefused)},
      {"repository password", false, true,
       "connection failed: Fatal: wrong password or no key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture of its own on the shared repository, so the wrong password never reaches app_ and
    // the other tests.
    EngineFixture other(Restic::kReal);
    configure_on_server(other, repo_->path());
    if (c.wrong_sftp) other.secrets.put(kAccountSftp, "not the SFTP password");
    if (c.wrong_repository) other.secrets.put(kAccountRestic, "not the repository password");
    const auto probe = probe_repository(other.handle(), other.snapshot());
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error(), c.expected);
  }
}

TEST_F(ResticOverSftp, BackupWithAWrongSftpPasswordRecordsWhy) {
  EngineFixture other(Restic::kReal);
  configure_on_server(other, repo_->path(), {root_.string()});
  other.secrets.put(kAccountSftp, "not the SFTP password");
  LogCapture logs;
  ASSERT_TRUE(other.backup_and_wait());

  // restic's verdict, then the reason sshpass gave before it.
  const auto progress = other.events.events_named("backup://progress");
  // One event only: the run fails before any upload, so the error is the sole progress payload.
  ASSERT_EQ(progress.size(), 1u);
  const auto payload = nlohmann::json::parse(progress[0].payload);
  EXPECT_EQ(payload["phase"], "error");
  const std::string message = payload["message"];
  EXPECT_TRUE(message.starts_with("Fatal: unable to open repository at sftp:")) << message;
  // The message ends with sshpass's reason in parentheses, after restic's own verdict.
  EXPECT_TRUE(message.ends_with(" (" + std::string(kSftpRefused) + ")")) << message;
  const AppConfig after = other.snapshot();
  EXPECT_EQ(after.last_status, LastStatus::kError);
  EXPECT_EQ(after.last_error, message);
  EXPECT_TRUE(logs.contains("error", "zarvo_backup_lib", "backup failed: " + message));
}

}  // namespace
}  // namespace zarvo::test
