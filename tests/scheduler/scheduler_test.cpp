#include "scheduler/scheduler.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "config/secrets.h"
#include "engine_fixture.h"
#include "status/status.h"
#include "test_support.h"

namespace zarvo {
namespace {

constexpr std::int64_t kDay = 86400;
const UtcTime kNow{1714557600, 0};  // 2024-05-01T10:00:00Z

// Builds a config marked as configured with the given schedule and last backup; every other field
// keeps its default, so paused is false.
AppConfig configured(Schedule schedule, std::optional<UtcTime> last_backup) {
  AppConfig c;
  c.configured = true;
  c.schedule = schedule;
  c.last_backup = last_backup;
  return c;
}

// Elapsed time is truncated to whole seconds before it is compared with the interval. A last
// backup at kNow.seconds - 86400 plus half a second is 86399.5 s old, counts as 86399 and is not
// due. Any last backup after now, even by one nanosecond, counts as due. A manual schedule, a
// paused config or an unconfigured one is never due, even with no backup yet.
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
      {"last backup a day in the future", configured(Schedule::kHourly, add_seconds(kNow, kDay)),
       true},
      {"last backup a nanosecond in the future",
       configured(Schedule::kDaily, UtcTime{kNow.seconds, 1}), true},
      {"manual", configured(Schedule::kManual, std::nullopt), false},
      {"paused", paused, false},
      {"not configured", unconfigured, false},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_due(c.config, kNow), c.due) << c.name;
}

// next_run is last backup plus the interval, or now plus the interval when there is none; it is
// null for a manual schedule. A weekly run from now with 120 ms gives seven days later with ".120"
// kept. Pausing changes only the flag, not next_run.
TEST(ScheduleTick, NextRunAndPaused) {
  const auto tick = [](const AppConfig& c, UtcTime now) {
    return to_compact_json(schedule_tick_to_json(c, now));
  };
  EXPECT_EQ(tick(configured(Schedule::kManual, kNow), kNow), R"({"next_run":null,"paused":false})");
  AppConfig hourly = configured(Schedule::kHourly, kNow);
  hourly.paused = true;
  EXPECT_EQ(tick(hourly, kNow), R"({"next_run":"2024-05-01T11:00:00+00:00","paused":true})");
  // Never backed up and not configured: now plus the interval, fraction kept.
  AppConfig fresh;
  fresh.schedule = Schedule::kWeekly;
  EXPECT_EQ(tick(fresh, UtcTime{kNow.seconds, 120'000'000}),
            R"({"next_run":"2024-05-08T10:00:00.120+00:00","paused":false})");
}

// A configured engine whose fake restic backs up and prunes at once, and a private config home.
struct Scheduled {
  // The sample config with the chosen schedule, the restic password in the secret store and the
  // fake clock set to kNow, so every case starts from the same time.
  Scheduled(Schedule schedule) {
    AppConfig c = test::EngineFixture::sample_config();
    c.schedule = schedule;
    f.config.config = c;
    f.secrets.put(kAccountRestic, "repo-pw");
    f.clock.set_now(kNow);
  }
  // Edits take the config mutex, the same lock the scheduler reads under, so a change made from a
  // sleep hook is seen whole by the next pass.
  void change(const std::function<void(AppConfig&)>& edit) {
    std::lock_guard lock(f.config.mutex);
    edit(f.config.config);
  }
  std::vector<std::string> ticks() {
    std::vector<std::string> out;
    for (const auto& e : f.events.events_named("schedule://tick")) out.push_back(e.payload);
    return out;
  }
  // The pass (counted from 0) of every backup that ran to its "done" event.
  std::vector<int> backup_passes() {
    std::vector<int> out;
    // Each pass emits its tick before any backup it starts, so a done event belongs to the pass of
    // the latest tick: the first tick makes ticks 1 and gives pass 0.
    int ticks = 0;
    for (const auto& e : f.events.events()) {
      if (e.name == "schedule://tick") ++ticks;
      if (e.name == "backup://progress" && e.payload.find(R"("phase":"done")") != std::string::npos)
        out.push_back(ticks - 1);
    }
    return out;
  }

  test::EngineFixture f;
  std::string config_home = (f.scenario() / "config-home").string();
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.c_str()};
  test::LogCapture logs;
};

// A single pass always emits exactly one tick. A due backup makes two restic calls, a backup and a
// prune, and a blocked one makes none.
TEST(SchedulerPass, TicksEveryPassAndBacksUpOnlyWhenDue) {
  const struct {
    const char* name;
    Schedule schedule;
    std::function<void(Scheduled&)> arrange;
    std::string tick;
    int restic_calls;
  } cases[] = {
      {"never backed up", Schedule::kDaily, [](Scheduled&) {},
       R"({"next_run":"2024-05-02T10:00:00+00:00","paused":false})", 2},
      {"paused", Schedule::kDaily,
       [](Scheduled& s) { s.change([](AppConfig& c) { c.paused = true; }); },
       R"({"next_run":"2024-05-02T10:00:00+00:00","paused":true})", 0},
      {"manual", Schedule::kManual, [](Scheduled&) {}, R"({"next_run":null,"paused":false})", 0},
      {"not configured", Schedule::kHourly,
       [](Scheduled& s) { s.change([](AppConfig& c) { c.configured = false; }); },
       R"({"next_run":"2024-05-01T11:00:00+00:00","paused":false})", 0},
      {"last backup ahead of the clock", Schedule::kDaily,
       [](Scheduled& s) {
         // A last backup a day ahead of the clock is due now, and the tick reports next_run as the
         // current time rather than a time two days ahead.
         s.change([](AppConfig& c) {
           c.last_status = LastStatus::kOk;
           c.last_backup = add_seconds(kNow, kDay);
         });
       },
       R"({"next_run":"2024-05-01T10:00:00+00:00","paused":false})", 2},
      {"a backup already running", Schedule::kDaily,
       [](Scheduled& s) { s.f.runtime.running = true; },
       R"({"next_run":"2024-05-02T10:00:00+00:00","paused":false})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduled s(c.schedule);
    c.arrange(s);
    scheduler_tick(s.f.handle());
    EXPECT_EQ(s.ticks(), std::vector<std::string>{c.tick});
    EXPECT_EQ(s.f.call_count(), c.restic_calls);
    // An already running backup still counts as due: the "backup due, starting" log line is
    // expected even though restic is never called.
    const bool due = c.restic_calls > 0 || s.f.runtime.running;
    EXPECT_EQ(
        s.logs.contains("info", "zarvo_backup_lib::scheduler", "scheduler: backup due, starting"),
        due);
  }
}

// With a 6 h interval and passes a minute apart, backups fall at passes 0 and 360. The pause
// covers passes 480 to 839, so the backup due at pass 720 is held back. Resuming at pass 840 backs
// up at once, 8 h after the last, and the next one falls 360 passes later at 1200.
TEST(SchedulerLoop, ADayOfSixHourlyBackupsAroundAPause) {
  Scheduled s(Schedule::kEvery6Hours);
  // Pass k starts after sleep k + 1, at 5 s + k minutes. Paused from 8 h to 14 h.
  int sleeps = 0;
  s.f.clock.on_sleep([&](std::chrono::nanoseconds) {
    ++sleeps;
    if (sleeps == 481) s.change([](AppConfig& c) { c.paused = true; });
    if (sleeps == 841) s.change([](AppConfig& c) { c.paused = false; });
  });

  scheduler_run_passes(s.f.handle(), 1440);

  const auto waits = s.f.clock.sleeps();
  // 1440 passes take 1441 sleeps: 5 s before the first pass, then 60 s after each pass, the last
  // included.
  ASSERT_EQ(waits.size(), 1441u);
  EXPECT_EQ(waits.front(), std::chrono::seconds(5));
  for (std::size_t i = 1; i < waits.size(); ++i) ASSERT_EQ(waits[i], std::chrono::seconds(60));

  // 0:00:05 never backed up; 6:00:05; 12:00:05 held back by the pause; 14:00:05 on resuming
  // (8 h since the last); then 20:00:05.
  EXPECT_EQ(s.backup_passes(), (std::vector<int>{0, 360, 840, 1200}));
  const auto ticks = s.ticks();
  ASSERT_EQ(ticks.size(), 1440u);
  int paused_ticks = 0;
  for (const auto& t : ticks) paused_ticks += t.find(R"("paused":true)") != std::string::npos;
  // Passes 480 through 839 run paused, 360 in all.
  EXPECT_EQ(paused_ticks, 360);
  EXPECT_EQ(s.f.call_count(), 8);
  // Four backups at two restic calls each make 8. The fake clock moves only by sleeping, so the
  // last backup is recorded at 5 s plus 1200 minutes after kNow.
  EXPECT_EQ(config_snapshot(s.f.config).last_backup, add_seconds(kNow, 5 + 1200 * 60));
}

TEST(SchedulerLoop, WallClockSetBackBacksUpOnTheNextPass) {
  // Pass 0 backs up at kNow + 5 s; then the clock drops a day, so pass 1 runs at kNow + 65 s -
  // 86400 s, behind the recorded backup. It backs up and records that time, and pass k then sees
  // 60 * (k - 1) s elapsed. That first reaches 86400 at k = 1441, and again 1440 passes later at
  // 2881.
  Scheduled s(Schedule::kDaily);
  // Right after the first pass's backup, the wall clock goes back a day.
  int sleeps = 0;
  s.f.clock.on_sleep([&](std::chrono::nanoseconds) {
    if (++sleeps == 2) s.f.clock.set_now(add_seconds(s.f.clock.now(), -kDay));
  });

  scheduler_run_passes(s.f.handle(), 3 * 1440);

  // The recorded backup now lies ahead of the clock: the next pass backs up and records the
  // clock's time, and from then on the schedule runs a day apart again.
  EXPECT_EQ(s.backup_passes(), (std::vector<int>{0, 1, 1441, 2881}));
}

}  // namespace
}  // namespace zarvo
