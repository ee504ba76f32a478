// The pieces of a backup run that are plain functions: the byte counts of its summary, the
// progress record as JSON, and the host name restic records.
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

TEST(FormatBytes, WritesPowersOf1024WithOneRoundedDecimal) {
  constexpr std::uint64_t kPiB = 1ULL << 50;
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25: a tie goes to the even digit
      {1792, "1.8 KiB"},  // 1.75: likewise, upwards
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // the unit is chosen before rounding
      {1048576, "1.0 MiB"},
      {3 * (1ULL << 30) + (1ULL << 29), "3.5 GiB"},
      {5 * kPiB, "5.0 PiB"},
      {2048 * kPiB, "2048.0 PiB"},  // no unit beyond PiB
      {UINT64_MAX, "16384.0 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

TEST(BackupProgressJson, KeysInOrderAndPercentWithFraction) {
  BackupProgress done;
  done.phase = "done";
  done.percent = 100.0;
  done.message = "Backup complete";
  EXPECT_EQ(to_compact_json(backup_progress_to_json(done)),
            R"({"phase":"done","percent":100.0,"files_done":0,"total_files":0,"bytes_done":0,)"
            R"("total_bytes":0,"current":"","message":"Backup complete"})");

  BackupProgress up;
  up.phase = "uploading";
  up.percent = 50.0;
  up.files_done = 3;
  up.total_files = 18446744073709551615ULL;
  up.bytes_done = 7;
  up.total_bytes = 9;
  up.current = "/src/\"q\"/\xC3\xA9";
  EXPECT_EQ(to_compact_json(backup_progress_to_json(up)),
            R"({"phase":"uploading","percent":50.0,"files_done":3,)"
            R"("total_files":18446744073709551615,"bytes_done":7,"total_bytes":9,)"
            "\"current\":\"/src/\\\"q\\\"/\xC3\xA9\",\"message\":\"\"}");

  BackupProgress error;
  error.phase = "error";
  EXPECT_NE(to_compact_json(backup_progress_to_json(error)).find(R"("percent":0.0,)"),
            std::string::npos);
}

TEST(BackupHostName, EnvironmentThenHomeThenFixedName) {
  const struct {
    const char* hostname;  // null: unset
    const char* home;
    const char* expected;
  } cases[] = {
      {"nas-box", "/home/al", "nas-box"},
      {"", "/home/al", "al"},
      {nullptr, "/home/al/", "al"},
      {"bad\xFF", "/home/al", "al"},                // not valid UTF-8: not used
      {nullptr, "/home/b\xFFo", "b\xEF\xBF\xBDo"},  // replaced, not dropped
      {nullptr, "/", "zarvo-backup"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv hostname("HOSTNAME", c.hostname);
    test::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(backup_host_name(), c.expected)
        << (c.hostname ? c.hostname : "(unset)") << " " << c.home;
  }
}

}  // namespace
}  // namespace zarvo
