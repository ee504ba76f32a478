/*
 * Checks parse_config against texts it must accept and texts it must refuse. Each accepted text is
 * compared whole against the record that a file with no keys gives, after the case's change is
 * applied. So any field a case does not name must keep its missing-key value. Each refused text
 * must fail with a description that holds the expected fragment and a line and column. A last
 * group checks that values quoted from the file are escaped and cut after 64 characters, so for
 * these inputs the description stays one short line.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"

namespace zarvo {
namespace {

using namespace std::string_literals;

// The record that a file with none of the keys gives.
AppConfig missing_keys() {
  // Every other field keeps the value of a default-constructed AppConfig. Only excludes starts
  // from default_excludes(), so a missing key does not mean an empty list.
  AppConfig c;
  c.excludes = default_excludes();
  return c;
}

// One text that must parse. change turns the missing-keys record into the expected one, so a no-op
// lambda means the text sets nothing.
struct Accepted {
  const char* name;
  std::string text;
  std::function<void(AppConfig&)> change;  // applied to missing_keys()
};

TEST(ConfigReader, AcceptsWhatTheFormatAllows) {
  const Accepted cases[] = {
      {"empty object", "{}", [](AppConfig&) {}},
      {"empty array", "[]", [](AppConfig&) {}},
      {"white space around", " \r\n\t{ \n }\n\n ", [](AppConfig&) {}},
      {"connection without port", R"({"connection":{"host":"h","user":"u","path":"/p"}})",
       [](AppConfig& c) {
         // A connection object without port gets 22. An AppConfig built in code keeps port 0, as
         // the compact writer test shows.
         c.connection = {"h", "u", 22, "/p"};
       }},
      {"connection in any order, other keys skipped",
       R"({"connection":{"path":"/p","x":[{}],"port":0,"user":"u","host":"h"}})",
       [](AppConfig& c) {
         // An explicit port 0 is kept, not replaced by 22. Unknown keys inside the connection,
         // with nested values, are skipped.
         c.connection = {"h", "u", 0, "/p"};
       }},
      {"connection as array", R"({"connection":["h","u",65535,"/p"]})",
       [](AppConfig& c) {
         // 65535 is the highest u16; 70000 is refused further down. The array form gives host,
         // user, port and path in that order and needs all four.
         c.connection = {"h", "u", 65535, "/p"};
       }},
      {"schedule as object", R"({"schedule":{"weekly":null}})",
       [](AppConfig& c) { c.schedule = Schedule::kWeekly; }},
      {"schedule names", R"({"schedule":"every6hours","last_status":"running"})",
       [](AppConfig& c) {
         c.schedule = Schedule::kEvery6Hours;
         c.last_status = LastStatus::kRunning;
       }},
      {"last status as object", R"({"last_status":{ "error" : null }})",
       [](AppConfig& c) { c.last_status = LastStatus::kError; }},
      {"integer bounds", R"({"bandwidth_limit_kib":4294967295,"connections":0})",
       [](AppConfig& c) {
         // Both ends of u32: 4294967295 is 2^32 − 1 and passes, while 4294967296 is refused below.
         // connections may be 0.
         c.bandwidth_limit_kib = 4294967295u;
         c.connections = 0;
       }},
      {"empty last error is a text", R"({"last_error":""})",
       [](AppConfig& c) { c.last_error = ""; }},
      {"explicit nulls", R"({"last_error":null,"last_backup":null})", [](AppConfig&) {}},
      {"time with an offset", R"({"last_backup":"2024-03-10T01:30:00.25+02:00"})",
       [](AppConfig& c) {
         // 01:30 at +02:00 is 23:30 on the day before in UTC, which is 1710027000 seconds. The
         // fraction .25 gives 250000000 nanoseconds.
         c.last_backup = UtcTime{1710027000, 250'000'000};
       }},
      {"unknown keys with any value", R"({"x":{"a":[1,-2.5e-3,0E+1,true,false,null,"\u00e9"]},
          "x":"again","paused":true})",
       [](AppConfig& c) { c.paused = true; }},
      {"escaped key names a field", R"({"p\u0061used":true})",
       [](AppConfig& c) { c.paused = true; }},
      {"string escapes",
       R"({"folders":["q\"b\\s\/b\bf\fn\nr\rt\t\u0000\u00e9\u20ac\ud83d\ude00"]})",
       [](AppConfig& c) {
         c.folders = {"q\"b\\s/b\bf\fn\nr\rt\t\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s};
       }},
      {"raw UTF-8", "{\"folders\":[\"/home/\xC3\xA9/\xE6\x97\xA5\"],\"excludes\":[]}",
       [](AppConfig& c) {
         c.folders = {"/home/\xC3\xA9/\xE6\x97\xA5"};
         // An explicit empty excludes array replaces default_excludes(), unlike a missing key.
         c.excludes = {};
       }},
      {"array form, some fields", R"([true, ["h","u",22,"/p"], ["/a","/b"]])",
       [](AppConfig& c) {
         // The array form fills fields by position in declaration order. Elements left off keep
         // their missing-key values.
         c.configured = true;
         c.connection = {"h", "u", 22, "/p"};
         c.folders = {"/a", "/b"};
       }},
      {"array form, all fields",
       R"([false,{"host":"h","user":"u","path":"p"},[],["*.iso"],"hourly",10,3,true,
           "2024-03-09T23:30:00Z","ok","boom"])",
       [](AppConfig& c) {
         // Inside the array form the connection may still be an object, and its missing port
         // becomes 22. The Z time gives 1710027000 with no fraction. The leading false for
         // configured leaves the record as it was.
         c.connection = {"h", "u", 22, "p"};
         c.excludes = {"*.iso"};
         c.schedule = Schedule::kHourly;
         c.bandwidth_limit_kib = 10;
         c.connections = 3;
         c.paused = true;
         c.last_backup = UtcTime{1710027000, 0};
         c.last_status = LastStatus::kOk;
         c.last_error = "boom";
       }},
      {"nesting of 127 levels", "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}",
       [](AppConfig&) {}},
  };
  // ASSERT inside the loop ends the whole test at the first case that does not parse, so the cases
  // after it do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    AppConfig expected = missing_keys();
    c.change(expected);
    EXPECT_EQ(*parsed, expected);
  }
}

// A text that must fail. description only needs to appear somewhere inside the error, not match it
// whole.
struct Rejected {
  std::string text;
  std::string description;  // a part of the fault description
};

TEST(ConfigReader, RejectsEverythingElseWithPlaceAndRecord) {
  // 127 '[' plus the outer object make 128 levels, one more than the 127 accepted above. A leading
  // byte-order mark, trailing commas, a second top-level value, leading zeros and duplicate keys
  // are all refused. Where a column is given, it points just past the offending token: the text
  // "5" fails at column 2.
  const Rejected cases[] = {
      // Not a record at the top.
      {"", "EOF while parsing a value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct AppConfig at line 1 column 2"},
      {"\"x\"", "expected struct AppConfig"},
      {"null", "invalid type: null, expected struct AppConfig"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      // Structure.
      {"{\n  \"configured\": false,\n  \"connection\": 5,\n}",
       "invalid type: integer `5`, expected struct Connection at line 3 column 18"},
      {"{\"paused\":true,\n\"paused\":false}", "duplicate field \"paused\" at line 2 column 9"},
      {"{\"paused\":true,}", "trailing comma at line 1 column 16"},
      {"[true,]", "trailing comma"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters"},
      {"{\"paused\" true}", "expected `:`"},
      {"{\"paused\":true", "EOF while parsing an object"},
      {"{paused:true}", "key must be a string"},
      {"[true,[\"h\",\"u\",22,\"p\"],[],[],\"daily\",0,5,false,null,\"never\",null,1]",
       "expected struct AppConfig with at most 11 elements"},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded"},
      // The connection.
      {R"({"connection":{"host":"h","user":"u"}})", "missing field `path`"},
      {R"({"connection":{"user":"u","path":"p"}})", "missing field `host`"},
      {R"({"connection":{"host":"h","host":"h","user":"u","path":"p"}})",
       "duplicate field \"host\""},
      {R"({"connection":["h","u",22]})", "invalid length 3, expected struct Connection with 4"},
      {R"({"connection":["h","u",22,"p","x"]})", "expected struct Connection with 4 elements"},
      {R"({"connection":{"host":1,"user":"u","path":"p"}})", "expected a string"},
      {R"({"connection":{"host":"h","user":"u","port":70000,"path":"p"}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"connection":{"host":"h","user":"u","port":22.0,"path":"p"}})",
       "invalid type: floating point `22.0`, expected u16"},
      {R"({"connection":null})", "invalid type: null, expected struct Connection"},
      // Names.
      {R"({"schedule":"Daily"})",
       "unknown variant \"Daily\", expected one of `manual`, `hourly`, `every6hours`, `daily`, "
       "`weekly` at line 1 column 20"},
      {R"({"last_status":"done"})",
       "unknown variant \"done\", expected one of `never`, `ok`, `running`, `error`"},
      {R"({"schedule":{"weekly":null,"daily":null}})", "expected `}`"},
      {R"({"schedule":{"weekly":1}})", "invalid type: integer `1`"},
      {R"({"schedule":{}})", "expected a variant name"},
      {R"({"schedule":3})", "expected enum Schedule"},
      // Numbers.
      {R"({"bandwidth_limit_kib":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"bandwidth_limit_kib":2.5})", "floating point `2.5`"},
      {R"({"connections":-0})", "integer `-0`"},
      {R"({"connections":1e2})", "floating point `1e2`"},
      {R"({"connections":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"connections":01})", "expected `,` or `}`"},
      {R"({"connections":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"x":1.})", "invalid number"},
      {R"({"x":-})", "invalid number"},
      // Types and null.
      {R"({"paused":null})", "invalid type: null, expected a boolean"},
      {R"({"configured":"true"})", "expected a boolean"},
      {R"({"folders":null})", "expected a sequence"},
      {R"({"folders":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"schedule":null})", "expected enum Schedule"},
      {R"({"last_error":5})", "expected a string or null"},
      {R"({"last_backup":"yesterday"})", "expected an RFC 3339 date and time"},
      {R"({"last_backup":"2024-02-30T00:00:00Z"})", "expected an RFC 3339 date and time"},
      {R"({"x":tru})", "expected ident"},
      {R"({"x":[1,]})", "trailing comma"},
      {R"({"x":[1,}})", "expected value"},
      {R"({"x":{"a" 1}})", "expected `:`"},
      // Strings.
      {R"({"x":"\ud800"})", "lone leading surrogate"},
      {R"({"x":"\ud800\u0041"})", "lone leading surrogate"},
      {R"({"x":"\udc00"})", "lone trailing surrogate"},
      {R"({"x":"\x"})", "invalid escape"},
      {R"({"x":"\u12g4"})", "invalid escape"},
      {"{\"x\":\"a\tb\"}", "control character"},
      {"{\"x\":\"\xFF\"}", "invalid UTF-8"},
      {"{\"x\":\"abc", "EOF while parsing a string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().find(c.description), std::string::npos)
        << c.text << "\n  gave: " << parsed.error();
    // Every refusal, whatever its kind, must carry a position.
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
  }
}

// A value from the file is shown quoted and escaped, and cut when long, so a warning stays
// one short line whatever the file holds.
TEST(ConfigReader, FaultDescriptionStaysOnOneLineAndShort) {
  // 1000 characters, far past the 64 that a description quotes before adding "...".
  const std::string long_name(1000, 'a');
  const Rejected cases[] = {
      {"{\"connections\":\"" + long_name + "\\n\"}",
       "invalid type: string \"" + long_name.substr(0, 64) + "\"..., expected u32"},
      {R"({"schedule":"dai\nly"})", R"(unknown variant "dai\nly", expected one of `manual`)"},
      {R"({"schedule":{"x\"y\\z\u2028":null}})", R"(unknown variant "x\"y\\z\u{2028}", expected)"},
      {R"({"last_status":"\u001b[2J"})", R"(unknown variant "\u{1b}[2J", expected one of `never`)"},
      {R"({"last_status":")" + long_name + R"("})",
       "unknown variant \"" + long_name.substr(0, 64) + "\"..., expected"},
      {R"({"last_backup":"\r\n2024"})", R"(invalid value: string "\r\n2024", expected an RFC)"},
      {"{\"paused\":true,\"p\\u0061used\":true}", R"(duplicate field "paused" at line 1)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    const std::string& error = parsed.error();
    EXPECT_NE(error.find(c.description), std::string::npos) << c.text << "\n  gave: " << error;
    EXPECT_EQ(error.find_first_of("\n\r\x1b"), std::string::npos) << error;
    EXPECT_EQ(error.find("\xE2\x80\xA8"), std::string::npos) << error;
    // Even with a 1000-character value, the whole description stays under 200 bytes.
    EXPECT_LT(error.size(), 200u) << error;
  }
}

}  // namespace
}  // namespace zarvo
