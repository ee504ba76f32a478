#include "scheduler/scheduler.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zarvo {
namespace {

constexpr std::int64_t kDay = 86400;
const UtcTime kNow{1714557600, 0};  // 2024-05-01T10:00:00Z

AppConfig configured(Schedule schedule, std::optional<UtcTime> last_backup) {
  AppConfig c;
  c.configured = true;
  c.schedule = schedule;
  c.last_backup = last_backup;
  return c;
}

TEST(BackupDue, WholeSecondsSinceTheLastBackupAgainstTheInterval) {
  const auto ago = [](std::int64_t s) { return add_seconds(kNow, -s); };
  AppConfig paused = configured(Schedule::kDaily, std::nullopt);
  paused.paused = true;
  AppConfig unconfigured = configured(Schedule::kDaily, std::nullopt);
  unconfigured.configured = false;

  const struct {
    const char* name;
    AppConfig config;
    bool due;
  } cases[] = {
      {"daily, exactly one interval ago", configured(Schedule::kDaily, ago(kDay)), true},
      {"daily, 86399.5 s ago",
       configured(Schedule::kDaily, UtcTime{kNow.seconds - kDay, 500'000'000}), false},
      {"daily, a week ago", configured(Schedule::kDaily, ago(7 * kDay)), true},
      {"never backed up", configured(Schedule::kWeekly, std::nullopt), true},
      {"hourly, 3599 s ago", configured(Schedule::kHourly, ago(3599)), false},
      {"every6hours, 21600 s ago", configured(Schedule::kEvery6Hours, ago(21600)), true},
      {"last backup in the future", configured(Schedule::kHourly, add_seconds(kNow, kDay)), false},
      {"manual", configured(Schedule::kManual, std::nullopt), false},
      {"paused", paused, false},
      {"not configured", unconfigured, false},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_due(c.config, kNow), c.due) << c.name;
}

TEST(ScheduleTick, NextRunAndPaused) {
  EXPECT_EQ(serialize_schedule_tick(configured(Schedule::kManual, kNow), kNow),
            R"({"next_run":null,"paused":false})");
  AppConfig hourly = configured(Schedule::kHourly, kNow);
  hourly.paused = true;
  EXPECT_EQ(serialize_schedule_tick(hourly, kNow),
            R"({"next_run":"2024-05-01T11:00:00+00:00","paused":true})");
  // Never backed up and not configured: now plus the interval, fraction kept.
  AppConfig fresh;
  fresh.schedule = Schedule::kWeekly;
  EXPECT_EQ(serialize_schedule_tick(fresh, UtcTime{kNow.seconds, 120'000'000}),
            R"({"next_run":"2024-05-08T10:00:00.120+00:00","paused":false})");
}

}  // namespace
}  // namespace zarvo
