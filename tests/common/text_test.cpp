#include "common/text.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},  // one replacement for the truncated triple
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: no valid prefix
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(TrimWs, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  host  ", "host"},
      {"\xC2\xA0host\xE3\x80\x80", "host"},  // U+00A0, U+3000
      {"\xE2\x80\xA8"
       "a b\xE2\x80\xAF",
       "a b"},                                                     // U+2028, U+202F
      {"\xC2\x85x\xE1\x9A\x80", "x"},                              // U+0085, U+1680
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is U+FEFF
      {" \xFF ", "\xFF"},                                          // invalid bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out) << c.in;
  EXPECT_EQ(trim_ws_start("  a  "), "a  ");
  EXPECT_EQ(trim_ws_end("  a  "), "  a");
}

TEST(NextCharBoundary, SkipsContinuationBytes) {
  const std::string_view text =
      "a\xC3\xA9"
      "b\xF0\x9F\x98\x80";
  EXPECT_EQ(next_char_boundary(text, 0), 0u);
  EXPECT_EQ(next_char_boundary(text, 2), 3u);
  EXPECT_EQ(next_char_boundary(text, 5), 8u);
}

// Whatever the text holds, its quoted form is one line of valid UTF-8.
TEST(QuotedText, EscapesEverythingThatBreaksALineOrTheQuotes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain caf\xC3\xA9", "\"plain caf\xC3\xA9\""},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9", R"("\u{85}|\u{2028}|\u{2029}")"},  // NEL, LS, PS
      {"\xE2\x80\xAF", "\"\xE2\x80\xAF\""},   // U+202F is no line break: kept
      {"a\xFF\xC3", R"("a\xff\xc3")"},        // not UTF-8: each byte shown
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8 either
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_text(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(quoted_text(c.in)));
  }
}

TEST(QuotedText, CutsALongTextAtACharacterBoundary) {
  EXPECT_EQ(quoted_text("abcdef", 6), R"("abcdef")");
  EXPECT_EQ(quoted_text("abcdefg", 6), R"("abcdef"...)");
  // The cut falls inside the two bytes of U+00E9: the whole character is kept.
  EXPECT_EQ(quoted_text("abcde\xC3\xA9xyz", 6), "\"abcde\xC3\xA9\"...");
  EXPECT_EQ(quoted_text(std::string(1000, '\n'), 3), R"("\n\n\n"...)");
}

}  // namespace
}  // namespace zarvo
