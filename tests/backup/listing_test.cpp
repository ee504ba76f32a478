// The listing of a snapshot folder: the path rules, the order, the reading of restic ls, and
// list_directory_json through the fake restic.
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

namespace fs = std::filesystem;
using test::kSnapshotLine;
using test::listed;
using test::RepositoryTest;

// The records as the page receives them.
std::string json_text(NodeEntry e) { return to_compact_json(node_entry_to_json(std::move(e))); }
// Builds an ordered JSON array, so the records keep the order they were pushed in, and prints it
// compactly. Two listings can then be compared as plain strings, with every field of every record
// taken into account.
std::string json_text(std::vector<NodeEntry> list) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (NodeEntry& e : list) records.push_back(node_entry_to_json(std::move(e)));
  return to_compact_json(records);
}

// Reads a captured restic output file from the restic folder under ZARVO_FIXTURES_DIR.
std::string fixture(const std::string& name) {
  return test::read_file(fs::path(ZARVO_FIXTURES_DIR) / "restic" / name);
}

// The plain reading of restic ls output: split into lines, parse each one whole, keep the
// nodes whose parent is the directory, stable sort. The driver must answer exactly this.
std::optional<NodeEntry> reference_line(std::string_view line, std::string_view dir) {
  // Parsing with exceptions off turns a malformed line into a discarded value, which is not an
  // object, so the line is dropped. utf8_lossy runs first; the expected paths below show a byte
  // that is not UTF-8 coming back as U+FFFD.
  const nlohmann::json doc = nlohmann::json::parse(utf8_lossy(line), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // Yields a member only when it is present and is a string. Any other type counts as absent, so
  // "type":["dir"] leaves kind at "file" and "mtime":5 leaves mtime empty.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // An absent member compares unequal to "node". A line is therefore kept when either struct_type
  // or message_type is exactly "node", and the snapshot line is dropped.
  if (text("struct_type") != "node" && text("message_type") != "node") return std::nullopt;
  const std::string path = text("path").value_or("");
  // Only direct children of dir are kept. For dir "/home/user", the node "/home/user/a.txt" has
  // parent "/home/user" and is kept. "/home/user/b/c" has parent "/home/user/b" and the directory
  // "/home/user" itself has parent "/home", so both are dropped.
  if (path.empty() || parent_dir(path) != dir) return std::nullopt;
  NodeEntry e;
  // The name comes from the path after its trailing slashes are trimmed, so "/home/user/b/" gives
  // "b" while path keeps the slash.
  e.name = std::string(entry_name(path));
  e.path = path;
  // Only the exact text "dir" makes a directory; "DIR", "symlink" or a missing type all give
  // "file".
  e.kind = text("type") == "dir" ? "dir" : "file";
  auto size = doc.find("size");
  // Only a value the parser stores as unsigned is taken. -1, -0, 1.5, 1e3 and 18446744073709551616
  // (one past the uint64 maximum) are not stored that way, so size keeps the 0 the records show.
  if (size != doc.end() && size->is_number_unsigned()) e.size = size->get<std::uint64_t>();
  e.mtime = text("mtime").value_or("");
  return e;
}

// Splits on '\n' and strips a trailing '\r' from each line. A final line without a newline is
// still read, because npos consumes the rest of the output and ends the loop.
std::vector<NodeEntry> reference_listing(std::string_view output, std::string_view dir) {
  std::vector<NodeEntry> list;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = reference_line(line, dir)) list.push_back(*e);
  }
  // The sort is stable, so entries that compare equal (directories first, then by sort_key) keep
  // the order restic printed them in.
  std::stable_sort(list.begin(), list.end(), compare_node_entries);
  return list;
}

std::vector<std::string> paths_of(const std::vector<NodeEntry>& list) {
  std::vector<std::string> out;
  for (const NodeEntry& e : list) out.push_back(e.path);
  return out;
}

// --- pure path rules and ordering ---

TEST(PathRules, TrimParentNameAndRequestedDirectory) {
  // Each row gives one input path and the results expected from the four path functions.
  struct Case {
    std::string_view path, trimmed, parent, name, requested;
  };
  // Only trailing slashes are trimmed, and nothing else. "/home//user//" trims to "/home//user";
  // its parent is everything before the last slash, "/home/", and its name is "user". Blank or
  // all-slash input trims to "" with parent "/". A relative "home" also gets parent "/". Spaces
  // are kept, so " /srv " has parent " ".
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

// Only input made entirely of whitespace becomes "/", including U+3000 and U+00A0. Any other
// target is returned unchanged, leading or trailing spaces included.
TEST(PathRules, RestoreTargetFallsBackToRootOnlyWhenBlank) {
  EXPECT_EQ(resolve_restore_target(""), "/");
  EXPECT_EQ(resolve_restore_target("  \t"), "/");
  EXPECT_EQ(resolve_restore_target("\u3000\u00a0"), "/");
  EXPECT_EQ(resolve_restore_target(" /tmp/out"), " /tmp/out");
  EXPECT_EQ(resolve_restore_target("/tmp/out "), "/tmp/out ");
}

// The key is a full lower-case mapping, not a byte-wise one. İ turns into two code points. Capital
// sigma becomes final ς only at the end of a word: a hyphen ends the word, a '.' does not, and an
// apostrophe is passed over. Bytes that are not UTF-8 are kept as they are, while the ASCII around
// them is still lowered.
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
  // Each entry sits directly under the root, with the path built from the name.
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
  // The two directories come first, "Alpha" before "zeta" by key. "readme", "README" and "Readme"
  // share the key "readme" and keep their input order. "z" precedes "Zeta.txt" because it is a
  // prefix of its key, and "École" follows every ASCII name.
  std::stable_sort(list.begin(), list.end(), compare_node_entries);
  std::vector<std::string> names;
  for (const NodeEntry& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "A", "alpha.txt", "b", "c", "readme",
                                             "README", "Readme", "z", "Zeta.txt", "\u00c9cole"}));
}

// --- restic ls lines: the quick reading against the plain one ---

TEST(LsLines, QuickReadingMatchesPlainReadingOnTrickyLines) {
  const std::string output = fixture("ls_tricky.jsonl");
  // The directories cover the root, absolute and relative paths, one naming nothing, and one
  // holding U+FFFD. The last checks that a replaced byte matches the same way in both readings.
  for (std::string_view dir :
       {"/", "/home", "/home/user", "home", "/elsewhere", "/x", "/home/\xef\xbf\xbduser"}) {
    SCOPED_TRACE(std::string(dir));
    std::string_view rest = output;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // The lines are split exactly as in reference_listing, so both readings see the same text.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      SCOPED_TRACE(std::string(line));
      const auto quick = read_ls_line(line, dir);
      const auto plain = reference_line(line, dir);
      // read_ls_line must agree on every line: it must drop the same lines, and for kept lines it
      // must produce the same record in every field.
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
  // Every ls call now returns the fixture's output, whatever directory is asked for.
  reply("ls", output);
  for (std::string_view dir : {"/", "/home/user/", "home", "/elsewhere"}) {
    SCOPED_TRACE(std::string(dir));
    auto text = list_directory_json(app_, config_, "abc", dir);
    ASSERT_TRUE(text.ok()) << text.error();
    // The reference is given the directory after requested_directory, so "/home/user/" is matched
    // as "/home/user", the way the driver is expected to normalise it.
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
  // A directory line without size or mtime gives size 0 and an empty mtime.
  EXPECT_EQ(json_text((*list)[0]),
            R"({"name":"b","path":"/home/user/b/","kind":"dir","size":0,"mtime":""})");
  EXPECT_EQ(
      json_text((*list)[4]),
      R"({"name":"a","path":"/home/user/a","kind":"file","size":5,"mtime":"2024-05-01T09:00:01Z"})");
}

TEST_F(RepositoryTest, ListDirectoryFieldValues) {
  struct Case {
    // These are raw JSON members spliced after the path, so each case can put a type or value of
    // any shape in the line.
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
  // The output starts with the snapshot line, as restic prints for an existing snapshot. The nodes
  // are named n100, n101 and so on under /d.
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
    // The listing is sorted, so each case is found by its name rather than by its position.
    const NodeEntry& e = *std::find_if(list->begin(), list->end(), [&](const NodeEntry& n) {
      return n.name == std::string("n").append(std::to_string(100 + i));
    });
    EXPECT_EQ(e.kind, cases[i].kind);
    EXPECT_EQ(e.size, cases[i].size);
    EXPECT_EQ(e.mtime, cases[i].mtime);
  }
}

TEST_F(RepositoryTest, ListDirectoryJoinsLinesLongerThanTheRunnersLimit) {
  // This path is three times the runner's line limit, so it only comes through if the pieces of an
  // over-long line are joined.
  const std::string long_name(3 * platform::kMaxLineBytes, 'x');
  // The unpadded line is 33 prefix bytes, then limit−40 'y's, then the closing quote and brace:
  // limit−5 bytes in all. The insert below adds five spaces before the brace, making the line
  // exactly kMaxLineBytes long, and it is still valid JSON.
  const std::string exact(platform::kMaxLineBytes - 40, 'y');
  std::string output =
      std::string(kSnapshotLine) + R"({"struct_type":"node","path":"/d/)" + long_name + "\"}\n";
  std::string line = R"({"struct_type":"node","path":"/d/)" + exact + "\"}";
  line.insert(line.size() - 1, std::string(platform::kMaxLineBytes - line.size(), ' '));
  output += line + "\n" + R"({"struct_type":"node","path":"/d/short"})" + "\n";
  reply("ls", output);
  auto list = listed(app_, config_, "abc", "/d");
  ASSERT_TRUE(list.ok()) << list.error();
  // "short" sorts before the x and y names. Both long entries must come back whole.
  EXPECT_EQ(paths_of(*list),
            (std::vector<std::string>{"/d/short", "/d/" + long_name, "/d/" + exact}));
}

TEST_F(RepositoryTest, EmptyDirectoryAndRefusedArguments) {
  // Only the snapshot line is printed, so the directory exists in no node and the listing is empty
  // but successful.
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
  // The single call is the ls for /missing. The arguments starting with '-' were refused before
  // restic ran.
  EXPECT_EQ(calls().size(), 1u);
}

// restic ls answers an id that names no snapshot with a notice and exit code 0.
TEST_F(RepositoryTest, ListDirectoryOfAMissingSnapshotIsAnError) {
  // stdout is empty and the notice goes to stderr with exit code 0. Without a snapshot line, this
  // must be reported as an error.
  reply("ls", "", "Ignoring \"gone\": no matching ID found for prefix \"gone\"\n");
  EXPECT_EQ(listed(app_, config_, "gone", "/srv").error(), "Snapshot gone not found.");
  // The snapshot line alone is an empty folder.
  reply("ls", kSnapshotLine);
  auto empty = list_directory_json(app_, config_, "abc", "/srv");
  ASSERT_TRUE(empty.ok()) << empty.error();
  // The snapshot line with no nodes is what tells an empty folder apart from a missing snapshot.
  EXPECT_EQ(*empty, "[]");
}

// A restore's staging folder stored by a backup made before they were left out is not listed.
TEST_F(RepositoryTest, ListDirectoryLeavesOutStagingFolders) {
  reply("ls", std::string(kSnapshotLine) +
                  R"({"struct_type":"node","path":"/srv/.zarvo-backup-restore-k2j4","type":"dir"})"
                  "\n"
                  R"({"struct_type":"node","path":"/srv/.zarvo-backup-restored","type":"dir"})"
                  "\n");
  auto list = listed(app_, config_, "abc", "/srv");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  // The folder with a suffix after "restore-" is dropped. The similar name
  // ".zarvo-backup-restored" is an ordinary entry and is kept.
  EXPECT_EQ((*list)[0].name, ".zarvo-backup-restored");
}

}  // namespace
}  // namespace zarvo
