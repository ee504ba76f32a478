// The embedded page table (generated at build time from tests/shell/page), media types, the
// capability check and the quoting of the autostart entry's Exec key.
#include <gtest/gtest.h>

#include "embedded/test_page_files.h"
#include "shell/shell.h"
#include "shell/shell_private.h"
#include "test_support.h"

namespace zarvo::shell {
namespace {

// The page sources on disk, which the embedded table must match byte for byte.
const std::string kPageDir = ZARVO_SOURCE_DIR "/tests/shell/page";

TEST(EmbeddedFile, EveryEntryDecompressesToItsSourceFile) {
  const auto table = embedded::test_page_files();
  std::vector<std::string> keys;
  for (const auto& file : table) keys.emplace_back(file.key);
  // Keys keep their leading slash, and the table lists all four page files ordered by path.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/app.js", "/data/blob.bin", "/index.html", "/style.css"}));
  for (const auto& key : keys) {
    const auto content = embedded_file(table, key);
    ASSERT_TRUE(content) << key;
    EXPECT_EQ(*content, test::read_file(kPageDir + key)) << key;
  }
  // Lookup takes only the exact key: no empty key, bare root, missing slash, other case, shorter
  // name or trailing slash matches.
  for (const char* missing : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/app.js/"}) {
    EXPECT_FALSE(embedded_file(table, missing)) << missing;
  }
}

// A damaged entry yields no content rather than partial data, whether it holds half of a valid
// entry's bytes, bytes that do not decompress, or zero bytes. The damaged vector is passed as the
// table itself.
TEST(EmbeddedFile, DamagedDataGivesNoFile) {
  const auto table = embedded::test_page_files();
  const EmbeddedFile& good = table.front();
  const std::uint8_t garbage[] = {0xff, 0x00, 0x12, 0x34, 0x56};
  const std::vector<EmbeddedFile> damaged = {
      {"/truncated", good.data, good.size / 2},
      {"/garbage", garbage, sizeof garbage},
      {"/empty", garbage, 0},
  };
  for (const auto& file : damaged) EXPECT_FALSE(embedded_file(damaged, file.key)) << file.key;
}

// The type comes from the extension of the last path segment only, and the last dot in it wins. A
// dot in a directory name is ignored, and a name that is only ".js" still maps. A missing or
// unknown extension gives application/octet-stream.
TEST(MediaType, ByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/a/b.c/icon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/blob.bin", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.tar.css", "text/css"},
      {"/.js", "text/javascript"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(media_type_for(key), type) << key;
}

// Labels are matched case-sensitively and in full. A trailing "*" matches by prefix, so
// "settings-*" takes "settings-" but not "settings", and "*" alone takes any label, the empty one
// too. An empty list grants nobody, and an operation missing from the map, or written with extra
// spaces, is refused.
TEST(Capability, MatchesLabelsAndPrefixPatterns) {
  const Capability capability = {
      {"window.show", {"main"}},
      {"window.hide", {"settings-*", "main"}},
      {"event.listen", {"*"}},
      {"window.close", {}},
  };
  struct Case {
    std::string_view operation, label;
    bool allowed;
  };
  const Case cases[] = {
      {"window.show", "main", true},       {"window.show", "main2", false},
      {"window.show", "Main", false},      {"window.show", "", false},
      {"window.hide", "settings-1", true}, {"window.hide", "settings-", true},
      {"window.hide", "settings", false},  {"window.hide", "main", true},
      {"event.listen", "anything", true},  {"event.listen", "", true},
      {"window.close", "main", false},     {"window.set_size", "main", false},
      {"window.show ", "main", false},     {"", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_allows(capability, c.operation, c.label), c.allowed)
        << c.operation << " / " << c.label;
  }
}

TEST(DesktopExec, QuotesArgumentsByTheDesktopEntryRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/zarvo", "/usr/bin/zarvo"},
      {"--minimized", "--minimized"},
      {"/opt/Zarvo Backup/zarvo", R"("/opt/Zarvo Backup/zarvo")"},
      {"/a/100%/b", "/a/100%%/b"},
      {"/a/$(x)/b", R"("/a/\\$(x)/b")"},
      {R"(/a/"q"/b)", R"("/a/\\"q\\"/b")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a\nb", R"("/a\nb")"},
      {"", R"("")"},
  };
  for (const auto& [arg, expected] : cases) {
    EXPECT_EQ(detail::desktop_exec_argument(arg), expected) << arg;
  }
}

}  // namespace
}  // namespace zarvo::shell
