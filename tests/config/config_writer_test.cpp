/*
 * Checks the two serializers. The pretty form must equal stored fixture files byte for byte and
 * parse back to the same record. The compact form has no space between tokens, and times are
 * written in UTC with Z. Invalid UTF-8 is replaced so the file still parses, and both forms
 * round-trip extreme values.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "test_support.h"

namespace zarvo {
namespace {

using namespace std::string_literals;

std::string fixture(const std::string& name) {
  return test::read_file(std::filesystem::path(ZARVO_FIXTURES_DIR) / "config" / name);
}

// The record of fixtures/config/full.json.
AppConfig full_record() {
  AppConfig c;
  c.configured = true;
  c.connection = {"backup.example.net", "u123", 23, "/home/u123/zarvo"};
  c.folders = {"/home/ana", "/home/ana/Fotos \"2024\" caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
               "C:\\back\\slash"};
  // The s literal keeps the embedded NUL and the control bytes after it, which the writer must
  // escape and the reader turn back.
  c.excludes = {"*.iso", "ctl \b\t\n\f\r \0\x01\x1f \x7f"s};
  c.schedule = Schedule::kWeekly;
  c.bandwidth_limit_kib = 2048;
  c.connections = 8;
  c.paused = true;
  c.last_backup = UtcTime{1710027000, 123'456'000};
  c.last_status = LastStatus::kError;
  c.last_error = "restic backup failed: Fatal: wrong password";
  return c;
}

AppConfig empty_lists_record() {
  AppConfig c;
  // Schedule, connections and last_error are set explicitly. last_error is an empty string, which
  // the reader keeps apart from null.
  c.schedule = Schedule::kManual;
  c.connections = 0;
  c.last_error = "";
  return c;
}

TEST(ConfigWriter, WritesWholeFilesByteForByte) {
  // HOME is set to a fixed path while the fixtures, default.json among them, are compared byte for
  // byte.
  test::ScopedEnv home("HOME", "/home/tester");
  struct Case {
    const char* fixture;
    AppConfig record;
  };
  const Case cases[] = {
      {"full.json", full_record()},
      {"empty_lists.json", empty_lists_record()},
      {"default.json", default_config()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string expected = fixture(c.fixture);
    // An empty read fails here instead of being compared.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(serialize_config_pretty(c.record), expected);
    auto parsed = parse_config(expected);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, c.record);
  }
}

TEST(ConfigWriter, CompactFormHasNothingBetweenTokens) {
  AppConfig c = empty_lists_record();
  c.folders = {"/a"};
  // 1500 ns is written with nine fraction digits, .000001500, while 120000000 ns in the next test
  // comes out as .120.
  c.last_backup = UtcTime{1710027000, 1'500};
  EXPECT_EQ(serialize_config_compact(c),
            R"({"configured":false,"connection":{"host":"","user":"","port":0,"path":""},)"
            R"("folders":["/a"],"excludes":[],"schedule":"manual","bandwidth_limit_kib":0,)"
            R"("connections":0,"paused":false,"last_backup":"2024-03-09T23:30:00.000001500Z",)"
            R"("last_status":"never","last_error":""})");
}

TEST(ConfigWriter, TimesWithAnotherOffsetAreWrittenInUtc) {
  // 01:30 at +02:00 is 23:30 on the day before in UTC, 1710027000 seconds, and .120 is 120000000
  // ns. The offset itself is not kept.
  auto parsed = parse_config(R"({"last_backup":"2024-03-10T01:30:00.120+02:00"})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto again = parse_config(serialize_config_compact(*parsed));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->last_backup, (UtcTime{1710027000, 120'000'000}));
  EXPECT_NE(serialize_config_compact(*parsed).find(R"("last_backup":"2024-03-09T23:30:00.120Z")"),
            std::string::npos);
}

TEST(ConfigWriter, TextThatIsNotUtf8IsRepairedSoTheFileStaysReadable) {
  AppConfig c = empty_lists_record();
  c.folders = {"/home/\xFFx"};
  auto parsed = parse_config(serialize_config_pretty(c));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The lone 0xFF byte comes back as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(parsed->folders, std::vector<std::string>{"/home/\xEF\xBF\xBDx"});
}

TEST(ConfigWriter, RoundTripsThroughBothForms) {
  AppConfig nanos = full_record();
  // −62167219200 seconds is 0000-01-01T00:00:00Z. With 999999999 ns and the largest port and
  // limit, it checks the edges of time, port and limit.
  nanos.last_backup = UtcTime{-62167219200, 999'999'999};  // year 0000
  nanos.connection.port = 65535;
  nanos.bandwidth_limit_kib = 4294967295u;
  for (const AppConfig& record : {full_record(), empty_lists_record(), nanos}) {
    for (const std::string& text :
         {serialize_config_pretty(record), serialize_config_compact(record)}) {
      auto parsed = parse_config(text);
      ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << text;
      EXPECT_EQ(*parsed, record);
    }
  }
}

}  // namespace
}  // namespace zarvo
