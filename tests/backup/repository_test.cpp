// The repository operations of the restic driver other than the listing (listing_test.cpp), run
// against the fake restic.
#include "backup/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/restic.h"
#include "backup/restore_staging.h"
#include "common/json_text.h"
#include "common/text.h"
#include "config/config.h"
#include "platform/process.h"
#include "repository_fixture.h"
#include "test_support.h"

namespace zarvo {
namespace {

using test::Args;
using test::kSnapshotLine;
using test::listed;
using test::RepositoryTest;

// The records as the page receives them.
std::string json_text(std::vector<SnapshotInfo> list) {
  // The compact text of the snapshot records, for comparing whole lists.
  return to_compact_json(snapshots_to_json(std::move(list)));
}
// The compact text of the stats record, including its snapshot_count.
std::string json_text(const RepoStats& stats) { return to_compact_json(repo_stats_to_json(stats)); }

TEST_F(RepositoryTest, ArgumentListsAfterTheGlobalOptions) {
  // The other subcommands answer with empty output and exit 0. ls answers with the snapshot line
  // so that a listing succeeds.
  for (const char* sub : {"forget", "snapshots", "stats", "init"}) reply(sub, "");
  reply("ls", kSnapshotLine);
  struct Case {
    std::function<bool()> run;
    std::vector<Args> expected;
  };
  // A trailing slash is trimmed ("/srv/" becomes "/srv"). Blank or all-slash directories send no
  // path argument at all, and " home" is passed with its space. repository_stats makes two calls,
  // stats and then snapshots.
  const std::vector<Case> cases = {
      {[&] { return listed(app_, config_, "abc", "/srv/").ok(); },
       {{"ls", "abc", "--json", "/srv"}}},
      {[&] { return listed(app_, config_, "abc", "").ok(); }, {{"ls", "abc", "--json"}}},
      {[&] { return listed(app_, config_, "abc", "///").ok(); }, {{"ls", "abc", "--json"}}},
      {[&] { return listed(app_, config_, "abc", " home").ok(); },
       {{"ls", "abc", "--json", " home"}}},
      {[&] { return apply_retention(app_, config_).ok(); },
       {{"forget", "--keep-hourly", "24", "--keep-daily", "30", "--keep-weekly", "12",
         "--keep-monthly", "24", "--keep-yearly", "5", "--prune"}}},
      {[&] { return query_snapshots(app_, config_).ok(); }, {{"snapshots", "--json"}}},
      {[&] { return probe_repository(app_, config_).ok(); },
       {{"snapshots", "--json", "--latest", "1"}}},
      {[&] { return repository_stats(app_, config_).ok(); },
       {{"stats", "--json", "--mode", "raw-data"}, {"snapshots", "--json"}}},
      {[&] { return init_repository(app_, config_).ok(); }, {{"init"}}},
  };
  // Counts the calls made by earlier cases, so each case is checked only against the calls it
  // added.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(cases[i].run());
    const std::vector<Args> all = calls();
    ASSERT_EQ(all.size(), seen + cases[i].expected.size());
    EXPECT_EQ(std::vector<Args>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
              cases[i].expected);
    seen = all.size();
  }
}

// What ssh writes when the server's host key differs from the known one.
constexpr const char* kHostKeyChangedNotice =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
    "Host key for [nas1]:23 has changed and you have requested strict checking.\n"
    "Host key verification failed.\n"
    "Fatal: unable to open repository at sftp:u1@nas1:backup: unable to start the sftp session, "
    "error: EOF\n";
// The text the driver reports in place of the ssh banner, behind the usual prefix of the failing
// operation.
constexpr const char* kHostKeyChangedText =
    "The server's host key has changed: someone may be intercepting the connection. If the "
    "server was reinstalled, remove its old key from your known_hosts file.";

TEST_F(RepositoryTest, FailureTexts) {
  struct Case {
    std::string sub;
    std::string stderr_text;
    std::function<std::string()> run;
    std::string expected;
  };
  // A success maps to "<ok>", so a case that wrongly succeeds shows up as a mismatch rather than
  // reading error() from a success.
  auto error_of = [](const auto& result) {
    return result.ok() ? std::string("<ok>") : result.error();
  };
  // Errors take the form "restic <sub> failed: " followed by the first non-blank line of stderr,
  // with its ends trimmed. For example, "\n  \nFatal: no such snapshot \nmore\n" gives "Fatal: no
  // such snapshot". The probe uses "connection failed: " instead. init keeps every line and trims
  // only the ends of the whole text. Empty stderr leaves just the prefix.
  const std::vector<Case> cases = {
      {"ls", "\n  \nFatal: no such snapshot \nmore\n",
       [&] { return error_of(listed(app_, config_, "x", "/")); },
       "restic ls failed: Fatal: no such snapshot"},
      {"ls", "", [&] { return error_of(listed(app_, config_, "x", "/")); }, "restic ls failed: "},
      {"restore", "Fatal: disk full\n",
       [&] {
         return error_of(
             restore_from_snapshot(app_, config_, "x", std::nullopt, (scenario() / "to").string()));
       },
       "restic restore failed: Fatal: disk full"},
      {"forget", "lock held\nsecond\n", [&] { return error_of(apply_retention(app_, config_)); },
       "restic forget/prune failed: lock held"},
      {"snapshots", "Fatal: wrong password or no key found\n",
       [&] { return error_of(query_snapshots(app_, config_)); },
       "restic snapshots failed: Fatal: wrong password or no key found"},
      {"stats", "\tbroken\t\n", [&] { return error_of(repository_stats(app_, config_)); },
       "restic stats failed: broken"},
      {"snapshots", "ssh: connect to host 127.0.0.1 port 2223: Connection refused\n",
       [&] { return error_of(probe_repository(app_, config_)); },
       "connection failed: ssh: connect to host 127.0.0.1 port 2223: Connection refused"},
      {"snapshots", "", [&] { return error_of(probe_repository(app_, config_)); },
       "connection failed: "},
      // The server's key is not the one ssh knew: say so, not a row of "@".
      {"snapshots", kHostKeyChangedNotice,
       [&] { return error_of(probe_repository(app_, config_)); },
       "connection failed: " + std::string(kHostKeyChangedText)},
      {"ls", kHostKeyChangedNotice, [&] { return error_of(listed(app_, config_, "x", "/")); },
       "restic ls failed: " + std::string(kHostKeyChangedText)},
      {"init", "  Fatal: create repository failed\nline two\nline three\n\n",
       [&] { return error_of(init_repository(app_, config_)); },
       "restic init failed: Fatal: create repository failed\nline two\nline three"},
      {"init", "", [&] { return error_of(init_repository(app_, config_)); },
       "restic init failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub + ": " + c.stderr_text);
    // stdout holds valid empty JSON, so the failure can come only from the exit code of 1.
    reply(c.sub, "[]", c.stderr_text, 1);
    EXPECT_EQ(c.run(), c.expected);
  }
  // A failed stats run asks for no snapshot list.
  EXPECT_EQ(calls().back()[0], "init");
  reply("stats", "", "x", 1);
  ASSERT_FALSE(repository_stats(app_, config_).ok());
  EXPECT_EQ(calls().back()[0], "stats");
}

TEST_F(RepositoryTest, RunnerErrorsPassUnchanged) {
  // Without the stored repository password, every operation must fail with the same text before
  // any restic is started, as the empty call list confirms.
  secrets.erase(kAccountRestic);
  const std::string text = "Encryption password not set. Complete setup first.";
  EXPECT_EQ(apply_retention(app_, config_).error(), text);
  EXPECT_EQ(query_snapshots(app_, config_).error(), text);
  EXPECT_EQ(probe_repository(app_, config_).error(), text);
  EXPECT_EQ(init_repository(app_, config_).error(), text);
  EXPECT_EQ(listed(app_, config_, "abc", "/").error(), text);
  EXPECT_EQ(repository_stats(app_, config_).error(), text);
  EXPECT_EQ(restore_from_snapshot(app_, config_, "abc", std::nullopt, (scenario() / "to").string())
                .error(),
            text);
  EXPECT_TRUE(calls().empty());
  // A missing executable.
  secrets.put(kAccountRestic, "pw");
  remove_restic();
  auto listing = listed(app_, config_, "abc", "/");
  ASSERT_FALSE(listing.ok());
  // rfind at position 0 checks a prefix: only the start of the message is fixed.
  EXPECT_EQ(listing.error().rfind("failed to run restic: ", 0), 0u) << listing.error();
}

// A lock left by a restic that is gone fails every later command: restic unlock removes such
// locks, and the command runs once more; only once, however it ends.
TEST_F(RepositoryTest, LockFailureUnlocksAndRetriesOnce) {
  // With one lock failure, the calls are ls, unlock and ls, and the run succeeds. With two, the
  // second ls also fails and no further retry follows, so there are still three calls. With none,
  // a single ls runs.
  const struct {
    const char* name;
    int lock_failures;  // how many runs of ls fail on the lock before one succeeds
    bool ok;
    std::size_t calls;
  } cases[] = {
      {"stale lock", 1, true, 3},
      {"still locked", 2, false, 3},
      {"no lock", 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the call log and the run counter, because the script decides whether to fail by
    // counting earlier runs in ls-runs.
    std::filesystem::remove_all(scenario() / "calls");
    std::filesystem::remove(scenario() / "ls-runs");
    // Each run appends a line to ls-runs. While the count is at most lock_failures, the script
    // prints a node and the lock error and exits 1. After that it prints the snapshot line and the
    // node /a.
    set_script("ls",
               "echo x >> \"$dir/ls-runs\"\n"
               "runs=$(wc -l < \"$dir/ls-runs\")\n"
               "if [ \"$runs\" -le " +
                   std::to_string(c.lock_failures) +
                   " ]; then\n"
                   "  echo '{\"struct_type\":\"node\",\"path\":\"/stale\",\"type\":\"file\"}'\n"
                   "  echo 'Fatal: unable to create lock in backend: repository is already "
                   "locked exclusively by PID 4242 on host by root' >&2\n"
                   "  exit 1\n"
                   "fi\n"
                   "echo '{\"struct_type\":\"snapshot\",\"id\":\"abc\"}'\n"
                   "echo '{\"struct_type\":\"node\",\"path\":\"/a\",\"type\":\"file\"}'\n");
    auto listing = list_directory_json(app_, config_, "abc", "/");
    EXPECT_EQ(listing.ok(), c.ok);
    if (listing.ok()) {  // the failed attempt's lines are not kept
      EXPECT_EQ(*listing, R"([{"name":"a","path":"/a","kind":"file","size":0,"mtime":""}])");
    }
    const std::vector<Args> made = calls();
    ASSERT_EQ(made.size(), c.calls);
    if (c.calls == 3) {
      EXPECT_EQ(made[1], Args{"unlock"});
      EXPECT_EQ(made[2][0], "ls");
    }
  }
}

TEST_F(RepositoryTest, ProbeAndInitRecogniseTheRepositoryState) {
  // A successful snapshots run, even with an empty list, means the repository exists.
  reply("snapshots", "[]");
  auto found = probe_repository(app_, config_);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, ProbeOutcome::kFound);
  // stderr containing "unable to open config" or "does not exist" on any line means no repository
  // yet, which is a successful probe answering kAbsent.
  for (std::string err :
       {"Fatal: unable to open config file: Lstat: file does not exist\n",
        "first line\nIs there a repository? unable to open config\n", "x does not exist\n"}) {
    reply("snapshots", "", err, 1);
    auto probe = probe_repository(app_, config_);
    ASSERT_TRUE(probe.ok()) << err;
    EXPECT_EQ(*probe, ProbeOutcome::kAbsent);
  }
  // The match is case-sensitive, so a differently cased notice is a connection failure.
  reply("snapshots", "", "Unable To Open Config\n", 1);
  EXPECT_EQ(probe_repository(app_, config_).error(), "connection failed: Unable To Open Config");

  // A clean init, or an init that reports the repository already exists or is already initialised,
  // counts as success.
  for (std::string err :
       {"", "Fatal: create repository at sftp:x failed: config file already exists\n",
        "repository master key and config already initialized\n"}) {
    reply("init", "", err, err.empty() ? 0 : 1);
    EXPECT_TRUE(init_repository(app_, config_).ok()) << err;
  }
}

TEST_F(RepositoryTest, SnapshotListIsReadLeniently) {
  const std::string good =
      R"({"id":"i1","short_id":"s1","time":"2024-01-02T00:00:00Z","hostname":"h","username":"u","paths":["/a"],"tags":["t"]})";
  struct Case {
    std::string out;
    std::string expected;
  };
  // Every shape of output gives a successful query. Empty, null, an object, a truncated array, or
  // text before the array all give an empty list. Each element that is not an object becomes a
  // blank record. Members of the wrong type are blank, paths keeps only its string items, and tags
  // that is not an array becomes empty.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {"", "[]"},
      {"null", "[]"},
      {" \n[] \n", "[]"},
      {"[] []", "[]"},
      {"{\"id\":\"x\"}", "[]"},
      {"[" + good, "[]"},
      {"Warning: ignored\n[]", "[]"},
      {"[" + good + "]",
       R"([{"id":"i1","short_id":"s1","time":"2024-01-02T00:00:00Z","hostname":"h","username":"u","paths":["/a"],"tags":["t"]}])"},
      {R"([1, "x", null, {"id":7,"time":["t"],"paths":["/a", 3, "/b", null],"tags":"t","hostname":{}}])",
       R"([{"id":"","short_id":"","time":"","hostname":"","username":"","paths":[],"tags":[]},)"
       R"({"id":"","short_id":"","time":"","hostname":"","username":"","paths":[],"tags":[]},)"
       R"({"id":"","short_id":"","time":"","hostname":"","username":"","paths":[],"tags":[]},)"
       R"({"id":"","short_id":"","time":"","hostname":"","username":"","paths":["/a","/b"],"tags":[]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    reply("snapshots", c.out);
    auto list = query_snapshots(app_, config_);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(json_text(*list), c.expected);
  }
}

TEST_F(RepositoryTest, SnapshotsNewestFirstAndStable) {
  // The list is sorted newest first by comparing the time texts. a, c and g share a time and keep
  // their input order because the sort is stable, and f has no time, so it counts as "".
  reply("snapshots", R"([
    {"id":"a","time":"2024-01-01T00:00:00Z"},
    {"id":"b","time":"2024-03-01T00:00:00Z"},
    {"id":"c","time":"2024-01-01T00:00:00Z"},
    {"id":"d","time":"2024-01-01T00:00:00"},
    {"id":"e","time":"2024-01-01T00:00:00.5Z"},
    {"id":"f"},
    {"id":"g","time":"2024-01-01T00:00:00Z"}
  ])");
  auto list = query_snapshots(app_, config_);
  ASSERT_TRUE(list.ok());
  std::string ids;
  for (const SnapshotInfo& s : *list) ids += s.id;
  // "...00Z" > "...00.5Z" ('Z' > '.') > "...00" (a prefix is smaller) > "".
  EXPECT_EQ(ids, "bacgedf");
}

TEST_F(RepositoryTest, StatsAreReadLeniently) {
  struct Case {
    std::string out;
    std::uint64_t size, files;
  };
  // Only values stored as unsigned integers are taken; any other value gives 0. Output that is not
  // a single JSON object gives 0 for both fields, including two objects in a row, an array, null,
  // empty text or "not json".
  const std::vector<Case> cases = {
      {R"({"total_size":603968,"total_file_count":4,"total_blob_count":19,"snapshots_count":2})",
       603968, 4},
      {R"({"total_size":18446744073709551615,"total_file_count":0})", 18446744073709551615ull, 0},
      {R"({"total_size":-1,"total_file_count":2.0})", 0, 0},
      {R"({"total_size":"5","total_file_count":1e2})", 0, 0},
      {R"({"total_size":18446744073709551616,"total_file_count":null})", 0, 0},
      {R"({"total_size":1,"total_file_count":1} {"total_size":2})", 0, 0},
      {"[1,2]", 0, 0},
      {"null", 0, 0},
      {"", 0, 0},
      {"not json", 0, 0},
  };
  // The snapshots answer holds two entries, so every case expects snapshot_count 2.
  reply("snapshots", R"([{"id":"a"},{"id":"b"}])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    reply("stats", c.out);
    auto stats = repository_stats(app_, config_);
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(json_text(*stats), "{\"total_size\":" + std::to_string(c.size) +
                                     ",\"total_file_count\":" + std::to_string(c.files) +
                                     ",\"snapshot_count\":2}");
  }
  // A failing snapshot query leaves only the count at 0.
  reply("stats", R"({"total_size":7,"total_file_count":3})");
  // The stats run still succeeds when the snapshot query fails: the sizes are kept and only the
  // count falls to 0.
  reply("snapshots", "", "Fatal: lock\n", 1);
  auto stats = repository_stats(app_, config_);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(json_text(*stats), R"({"total_size":7,"total_file_count":3,"snapshot_count":0})");
}

}  // namespace
}  // namespace zarvo
