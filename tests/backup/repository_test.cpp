// The repository operations of the restic driver, run against the fake restic.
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
#include "engine_fixture.h"
#include "platform/process.h"
#include "test_support.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The engine fixture with the repository password stored and a configured record.
class RepositoryTest : public ::testing::Test, public test::EngineFixture {
 protected:
  RepositoryTest() : config_(sample_config()), app_(handle()) {
    secrets.put(kAccountRestic, "repo-pw");
  }

  // What the fake restic answers for one subcommand.
  void reply(std::string_view sub, std::string_view out, std::string_view err = "", int code = 0) {
    set_stdout(sub, out);
    set_stderr(sub, err);
    set_exit(sub, std::to_string(code));
  }

  // The arguments of every call so far, after restic's global options.
  std::vector<Args> calls() const {
    std::vector<Args> result;
    for (int n = 0; n < call_count(); ++n) {
      Args args = call_args(n);
      std::size_t i = 0;
      while (i + 1 < args.size() && (args[i] == "-o" || args[i] == "--limit-upload")) i += 2;
      result.emplace_back(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    }
    return result;
  }

  AppConfig config_;
  AppHandle app_;
};

// The records as the page receives them.
std::string json_text(NodeEntry e) { return to_compact_json(node_entry_to_json(std::move(e))); }
std::string json_text(std::vector<NodeEntry> list) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (NodeEntry& e : list) records.push_back(node_entry_to_json(std::move(e)));
  return to_compact_json(records);
}
std::string json_text(std::vector<SnapshotInfo> list) {
  return to_compact_json(snapshots_to_json(std::move(list)));
}
std::string json_text(const RepoStats& stats) { return to_compact_json(repo_stats_to_json(stats)); }

// What restic ls prints first when the id names a snapshot.
constexpr std::string_view kSnapshotLine = R"({"struct_type":"snapshot","id":"abc"})"
                                           "\n";

std::string fixture(const std::string& name) {
  return test::read_file(fs::path(ZARVO_FIXTURES_DIR) / "restic" / name);
}

// The plain reading of restic ls output: split into lines, parse each one whole, keep the
// nodes whose parent is the directory, stable sort. The driver must answer exactly this.
std::optional<NodeEntry> reference_line(std::string_view line, std::string_view dir) {
  const nlohmann::json doc = nlohmann::json::parse(utf8_lossy(line), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text("struct_type") != "node" && text("message_type") != "node") return std::nullopt;
  const std::string path = text("path").value_or("");
  if (path.empty() || parent_dir(path) != dir) return std::nullopt;
  NodeEntry e;
  e.name = std::string(entry_name(path));
  e.path = path;
  e.kind = text("type") == "dir" ? "dir" : "file";
  auto size = doc.find("size");
  if (size != doc.end() && size->is_number_unsigned()) e.size = size->get<std::uint64_t>();
  e.mtime = text("mtime").value_or("");
  return e;
}

std::vector<NodeEntry> reference_listing(std::string_view output, std::string_view dir) {
  std::vector<NodeEntry> list;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = reference_line(line, dir)) list.push_back(*e);
  }
  std::stable_sort(list.begin(), list.end(), compare_node_entries);
  return list;
}

std::vector<std::string> paths_of(const std::vector<NodeEntry>& list) {
  std::vector<std::string> out;
  for (const NodeEntry& e : list) out.push_back(e.path);
  return out;
}

// A listing as the page reads it: its text parsed back into entries.
Result<std::vector<NodeEntry>> listed(const AppHandle& app, const AppConfig& config,
                                      std::string_view snapshot_id, std::string_view dir) {
  auto text = list_directory_json(app, config, snapshot_id, dir);
  if (!text) return make_error(text.error());
  std::vector<NodeEntry> list;
  for (const nlohmann::json& j : nlohmann::json::parse(*text)) {
    list.push_back({j.at("name"), j.at("path"), j.at("kind"), j.at("size"), j.at("mtime")});
  }
  return list;
}

// --- pure path rules and ordering ---

TEST(PathRules, TrimParentNameAndRequestedDirectory) {
  struct Case {
    std::string_view path, trimmed, parent, name, requested;
  };
  const Case cases[] = {
      {"", "", "/", "", "/"},
      {"/", "", "/", "", "/"},
      {"///", "", "/", "", "/"},
      {"/home", "/home", "/", "home", "/home"},
      {"/home/user/a.txt", "/home/user/a.txt", "/home/user", "a.txt", "/home/user/a.txt"},
      {"/home/user/", "/home/user", "/home", "user", "/home/user"},
      {"/home//user//", "/home//user", "/home/", "user", "/home//user"},
      {"home", "home", "/", "home", "home"},
      {"home/x/", "home/x", "home", "x", "home/x"},
      {" /srv ", " /srv ", " ", "srv ", " /srv "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(trim_trailing_slashes(c.path), c.trimmed);
    EXPECT_EQ(parent_dir(c.path), c.parent);
    EXPECT_EQ(entry_name(c.path), c.name);
    EXPECT_EQ(requested_directory(c.path), c.requested);
  }
}

TEST(PathRules, RestoreTargetFallsBackToRootOnlyWhenBlank) {
  EXPECT_EQ(resolve_restore_target(""), "/");
  EXPECT_EQ(resolve_restore_target("  \t"), "/");
  EXPECT_EQ(resolve_restore_target("\u3000\u00a0"), "/");
  EXPECT_EQ(resolve_restore_target(" /tmp/out"), " /tmp/out");
  EXPECT_EQ(resolve_restore_target("/tmp/out "), "/tmp/out ");
}

TEST(Ordering, SortKeyUsesFullLowerCaseMapping) {
  struct Case {
    std::string_view name, key;
  };
  const Case cases[] = {
      {"ReadMe.TXT", "readme.txt"},
      {"\u00c9t\u00e9", "\u00e9t\u00e9"},                        // É
      {"\u0130stanbul", "i\u0307stanbul"},                       // İ lowers to two code points
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u03a3\u039f", "\u03c3\u03bf"},                          // sigma not at the end of a word
      {"\u039f\u03a3-x", "\u03bf\u03c2-x"},  // a hyphen ends the word; "." would not
      {"\u039f\u03a3.txt", "\u03bf\u03c3.txt"},
      {"\u039f\u03a3'\u0391", "\u03bf\u03c3'\u03b1"},        // apostrophe is skipped
      {"\u0414\u041e\u041c", "\u0434\u043e\u043c"},          // Cyrillic
      {"\u2160\u24b6\U00010400", "\u2170\u24d0\U00010428"},  // numerals, circled, Deseret
      {"A\xff"
       "B",
       "a\xff"
       "b"},  // bytes that are no UTF-8 stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(sort_key(c.name), c.key);
  }
}

TEST(Ordering, DirectoriesFirstThenLowerCasedNamesStable) {
  auto entry = [](std::string name, std::string kind) {
    NodeEntry e;
    e.path = "/" + name;
    e.name = std::move(name);
    e.kind = std::move(kind);
    return e;
  };
  std::vector<NodeEntry> list = {
      entry("b", "file"),        entry("zeta", "dir"),        entry("A", "file"),
      entry("c", "file"),        entry("\u00c9cole", "file"), entry("z", "file"),
      entry("readme", "file"),   entry("Alpha", "dir"),       entry("README", "file"),
      entry("Zeta.txt", "file"), entry("alpha.txt", "file"),  entry("Readme", "file"),
  };
  std::stable_sort(list.begin(), list.end(), compare_node_entries);
  std::vector<std::string> names;
  for (const NodeEntry& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "A", "alpha.txt", "b", "c", "readme",
                                             "README", "Readme", "z", "Zeta.txt", "\u00c9cole"}));
}

// --- restic ls lines: the quick reading against the plain one ---

TEST(LsLines, QuickReadingMatchesPlainReadingOnTrickyLines) {
  const std::string output = fixture("ls_tricky.jsonl");
  for (std::string_view dir :
       {"/", "/home", "/home/user", "home", "/elsewhere", "/x", "/home/\xef\xbf\xbduser"}) {
    SCOPED_TRACE(std::string(dir));
    std::string_view rest = output;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      SCOPED_TRACE(std::string(line));
      const auto quick = read_ls_line(line, dir);
      const auto plain = reference_line(line, dir);
      ASSERT_EQ(quick.has_value(), plain.has_value());
      if (quick) {
        EXPECT_EQ(json_text(*quick), json_text(*plain));
      }
    }
  }
}

// --- through the fake restic ---

TEST_F(RepositoryTest, ListDirectoryAnswersThePlainReading) {
  const std::string output = fixture("ls_tricky.jsonl");
  reply("ls", output);
  for (std::string_view dir : {"/", "/home/user/", "home", "/elsewhere"}) {
    SCOPED_TRACE(std::string(dir));
    auto text = list_directory_json(app_, config_, "abc", dir);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, json_text(reference_listing(output, requested_directory(dir))));
  }
  // The listing of /home/user/ as the user sees it: the directory itself, its parent and
  // deeper entries are dropped, names come from the path.
  auto list = listed(app_, config_, "abc", "/home/user/");
  ASSERT_TRUE(list.ok());
  const std::vector<std::string> expected = {
      "/home/user/b/",
      "/home/user/crlf",
      "/home/user/spaced",
      "/home/user/\"quoted\"",
      "/home/user/a",
      "/home/user/bad-\xef\xbf\xbd-byte",
      "/home/user/both-types",
      "/home/user/dup-last",
      "/home/user/dup-type",
      "/home/user/escaped-key",
      "/home/user/escaped-value",
      "/home/user/last-without-newline",
      "/home/user/msg-type",
      "/home/user/outer",
      "/home/user/path-as-value-too",
      "/home/user/README",
      "/home/user/readme",
      "/home/user/zebra",
      "/home/user/\u00c9t\u00e9",
      "/home/user/\u00e9t\u00e9-escaped",
  };
  EXPECT_EQ(paths_of(*list), expected);
  EXPECT_EQ(json_text((*list)[0]),
            R"({"name":"b","path":"/home/user/b/","kind":"dir","size":0,"mtime":""})");
  EXPECT_EQ(
      json_text((*list)[4]),
      R"({"name":"a","path":"/home/user/a","kind":"file","size":5,"mtime":"2024-05-01T09:00:01Z"})");
}

TEST_F(RepositoryTest, ListDirectoryFieldValues) {
  struct Case {
    std::string members;  // what follows the path in the node line
    std::string kind;
    std::uint64_t size;
    std::string mtime;
  };
  const std::vector<Case> cases = {
      {R"(,"type":"dir","size":10,"mtime":"t1")", "dir", 10, "t1"},
      {R"(,"type":"symlink")", "file", 0, ""},
      {R"(,"type":"DIR")", "file", 0, ""},
      {R"(,"type":["dir"])", "file", 0, ""},
      {R"(,"size":18446744073709551615)", "file", 18446744073709551615ull, ""},
      {R"(,"size":18446744073709551616)", "file", 0, ""},
      {R"(,"size":-1)", "file", 0, ""},
      {R"(,"size":-0)", "file", 0, ""},
      {R"(,"size":1.5)", "file", 0, ""},
      {R"(,"size":1e3)", "file", 0, ""},
      {R"(,"size":1.0)", "file", 0, ""},
      {R"(,"size":"12")", "file", 0, ""},
      {R"(,"size":true,"mtime":5)", "file", 0, ""},
      {R"(,"size":null,"mtime":null)", "file", 0, ""},
      {R"(,"size":{"n":1},"mtime":["t"])", "file", 0, ""},
  };
  std::string output(kSnapshotLine);
  for (std::size_t i = 0; i < cases.size(); ++i)
    output += R"({"struct_type":"node","path":"/d/n)" + std::to_string(100 + i) + '"' +
              cases[i].members + "}\n";
  reply("ls", output);
  auto list = listed(app_, config_, "abc", "/d");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].members);
    const NodeEntry& e = *std::find_if(list->begin(), list->end(), [&](const NodeEntry& n) {
      return n.name == std::string("n").append(std::to_string(100 + i));
    });
    EXPECT_EQ(e.kind, cases[i].kind);
    EXPECT_EQ(e.size, cases[i].size);
    EXPECT_EQ(e.mtime, cases[i].mtime);
  }
}

TEST_F(RepositoryTest, ListDirectoryJoinsLinesLongerThanTheRunnersLimit) {
  const std::string long_name(3 * platform::kMaxLineBytes, 'x');
  const std::string exact(platform::kMaxLineBytes - 40, 'y');
  std::string output =
      std::string(kSnapshotLine) + R"({"struct_type":"node","path":"/d/)" + long_name + "\"}\n";
  std::string line = R"({"struct_type":"node","path":"/d/)" + exact + "\"}";
  line.insert(line.size() - 1, std::string(platform::kMaxLineBytes - line.size(), ' '));
  output += line + "\n" + R"({"struct_type":"node","path":"/d/short"})" + "\n";
  reply("ls", output);
  auto list = listed(app_, config_, "abc", "/d");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(paths_of(*list),
            (std::vector<std::string>{"/d/short", "/d/" + long_name, "/d/" + exact}));
}

TEST_F(RepositoryTest, EmptyDirectoryAndRefusedArguments) {
  reply("ls", R"({"struct_type":"snapshot","id":"abc"})"
              "\n");
  auto empty = listed(app_, config_, "abc", "/missing");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An id or a directory that restic would take for an option never reaches it.
  EXPECT_EQ(listed(app_, config_, "--help", "/").error(), "Invalid snapshot id.");
  EXPECT_EQ(listed(app_, config_, "abc", "-l").error(), "Invalid directory path.");
  EXPECT_EQ(restore_from_snapshot(app_, config_, "-h", std::nullopt, "/").error(),
            "Invalid snapshot id.");
  EXPECT_EQ(calls().size(), 1u);
}

// restic ls answers an id that names no snapshot with a notice and exit code 0.
TEST_F(RepositoryTest, ListDirectoryOfAMissingSnapshotIsAnError) {
  reply("ls", "", "Ignoring \"gone\": no matching ID found for prefix \"gone\"\n");
  EXPECT_EQ(listed(app_, config_, "gone", "/srv").error(), "Snapshot gone not found.");
  // The snapshot line alone is an empty folder.
  reply("ls", kSnapshotLine);
  auto empty = list_directory_json(app_, config_, "abc", "/srv");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, "[]");
}

// A restore as restic writes it: the include's entry below --target, from the pattern.
constexpr std::string_view kRestoreScript = R"sh(
target=""; include=""
while [ $# -gt 0 ]; do
  case "$1" in --target) target="$2"; shift ;; --include) include="$2"; shift ;; esac
  shift
done
entry=$(printf '%s' "$include" | sed 's/\\\(.\)/\1/g')
mkdir -p "$target$(dirname "$entry")"
printf 'restored' > "$target$entry"
)sh";

// A file and the folders it needs.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

// The records folder's names other than its lock.
std::vector<std::string> records() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(restore_records_dir(), ec))
    if (e.path().filename() != ".lock") names.push_back(e.path().filename().string());
  return names;
}

std::vector<std::string> staging_folders(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(kStagingPrefix, 0) == 0)
      names.push_back(e.path().filename().string());
  return names;
}

TEST_F(RepositoryTest, RestoreWritesIntoAStagingFolderBesideTheEntry) {
  const fs::path dest = scenario() / "dest";
  put(dest / "srv" / "a[1].txt", "old");
  put(dest / "srv" / "a1.txt", "sibling");
  set_script("restore", kRestoreScript);
  ASSERT_TRUE(restore_from_snapshot(app_, config_, "abc", "/srv/a[1].txt", dest.string()).ok());
  const Args args = calls().back();
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "restore");
  EXPECT_EQ(args[1], "abc");
  EXPECT_EQ(args[2], "--target");
  EXPECT_EQ(fs::path(args[3]).parent_path(), dest / "srv");
  EXPECT_EQ(fs::path(args[3]).filename().string().rfind(kStagingPrefix, 0), 0u) << args[3];
  EXPECT_EQ(args[4], "--include");
  EXPECT_EQ(args[5], "/srv/a\\[1\\].txt");
  EXPECT_EQ(test::read_file(dest / "srv" / "a[1].txt"), "restored");
  EXPECT_EQ(test::read_file(dest / "srv" / "a1.txt"), "sibling");
  EXPECT_TRUE(staging_folders(dest / "srv").empty());
  EXPECT_TRUE(records().empty());

  // A destination that is missing is made; the staging folder sits in it.
  const fs::path fresh = scenario() / "fresh" / "to";
  ASSERT_TRUE(restore_from_snapshot(app_, config_, "abc", "/srv/deep/b.txt", fresh.string()).ok());
  EXPECT_EQ(fs::path(calls().back()[3]).parent_path(), fresh);
  EXPECT_EQ(test::read_file(fresh / "srv" / "deep" / "b.txt"), "restored");
  EXPECT_TRUE(staging_folders(fresh).empty());
}

TEST_F(RepositoryTest, RestoreThatRestoredNothingOrFailedPutsNothingInPlace) {
  const fs::path dest = scenario() / "dest";
  put(dest / "srv" / "a.txt", "old");
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing matched", "exit 0\n", "/srv/a.txt not found in snapshot abc."},
      {"failed after writing",
       std::string(kRestoreScript) + "echo 'Fatal: connection lost' >&2\nexit 1\n",
       "restic restore failed: Fatal: connection lost"},
      {"killed after writing", std::string(kRestoreScript) + "kill -s KILL $$\n",
       "restic restore failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_script("restore", c.script);
    EXPECT_EQ(restore_from_snapshot(app_, config_, "abc", "/srv/a.txt", dest.string()).error(),
              c.expected);
    EXPECT_EQ(test::read_file(dest / "srv" / "a.txt"), "old");
    EXPECT_TRUE(staging_folders(dest / "srv").empty());
    EXPECT_TRUE(records().empty());
  }
  // A destination made for a restore that restored nothing goes again.
  set_script("restore", "exit 0\n");
  EXPECT_FALSE(restore_from_snapshot(app_, config_, "abc", "/srv/a.txt",
                                     (scenario() / "new" / "to").string())
                   .ok());
  EXPECT_FALSE(fs::exists(scenario() / "new"));
}

// What a killed program leaves is cleared at the next start; a live restore's folder, and
// anything that is not a staging folder, never.
TEST_F(RepositoryTest, AbandonedStagingFoldersAreCleared) {
  const fs::path dest = scenario() / "dest";
  fs::create_directories(dest);
  fs::create_directories(restore_records_dir());
  auto abandon = [&](const std::string& name, const fs::path& folder, std::string_view content) {
    put(folder / "half.bin", "half");
    put(restore_records_dir() / name, content);
  };
  const fs::path dead = dest / (std::string(kStagingPrefix) + "dead");
  abandon(std::string(kStagingPrefix) + "dead", dead, dead.string() + "\n");
  const fs::path unrelated = dest / "photos";
  abandon(std::string(kStagingPrefix) + "odd", unrelated, unrelated.string() + "\n");
  const fs::path cut = dest / (std::string(kStagingPrefix) + "cut");
  abandon(std::string(kStagingPrefix) + "cut", cut, cut.string());  // no end of line
  auto live = RestoreStaging::create(dest, "srv/a.txt");
  ASSERT_TRUE(live.ok()) << live.error();
  put((*live)->folder() / "srv" / "a.txt", "in progress");

  clear_abandoned_restores();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(unrelated / "half.bin"));
  EXPECT_TRUE(fs::exists(cut / "half.bin"));
  EXPECT_EQ(test::read_file((*live)->folder() / "srv" / "a.txt"), "in progress");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0], (*live)->folder().filename().string());
  const fs::path live_folder = (*live)->folder();
  live->reset();
  EXPECT_FALSE(fs::exists(live_folder));
  EXPECT_TRUE(records().empty());
}

TEST_F(RepositoryTest, ArgumentListsAfterTheGlobalOptions) {
  for (const char* sub : {"forget", "snapshots", "stats", "init"}) reply(sub, "");
  reply("ls", kSnapshotLine);
  struct Case {
    std::function<bool()> run;
    std::vector<Args> expected;
  };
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
  auto error_of = [](const auto& result) {
    return result.ok() ? std::string("<ok>") : result.error();
  };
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
  EXPECT_EQ(listing.error().rfind("failed to run restic: ", 0), 0u) << listing.error();
}

// A lock left by a restic that is gone fails every later command: restic unlock removes such
// locks, and the command runs once more; only once, however it ends.
TEST_F(RepositoryTest, LockFailureUnlocksAndRetriesOnce) {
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
    std::filesystem::remove_all(scenario() / "calls");
    std::filesystem::remove(scenario() / "ls-runs");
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
  reply("snapshots", "[]");
  auto found = probe_repository(app_, config_);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, ProbeOutcome::kFound);
  for (std::string err :
       {"Fatal: unable to open config file: Lstat: file does not exist\n",
        "first line\nIs there a repository? unable to open config\n", "x does not exist\n"}) {
    reply("snapshots", "", err, 1);
    auto probe = probe_repository(app_, config_);
    ASSERT_TRUE(probe.ok()) << err;
    EXPECT_EQ(*probe, ProbeOutcome::kAbsent);
  }
  reply("snapshots", "", "Unable To Open Config\n", 1);
  EXPECT_EQ(probe_repository(app_, config_).error(), "connection failed: Unable To Open Config");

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
  reply("snapshots", "", "Fatal: lock\n", 1);
  auto stats = repository_stats(app_, config_);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(json_text(*stats), R"({"total_size":7,"total_file_count":3,"snapshot_count":0})");
}

}  // namespace
}  // namespace zarvo
