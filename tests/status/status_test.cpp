// The status record, its JSON and the tray colour rule, with "now" fixed to the nanosecond.
#include "status/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "test_support.h"

namespace zarvo {
namespace {

// 2024-05-01T10:00:00Z
constexpr UtcTime kMay1{1714557600, 0};

// Stands still; `on_now` runs at every reading, as a writer that changes the state between
// two steps of a reader would.
class FixedClock final : public Clock {
 public:
  // Runs the hook before returning the fixed time. A test can therefore change shared state at
  // each point where a caller reads the clock.
  UtcTime now() override {
    if (on_now) on_now();
    return now_;
  }
  // Sleeps return at once and do not move the clock.
  void sleep_for(std::chrono::nanoseconds) override {}
  UtcTime now_ = kMay1;
  std::function<void()> on_now;
};

class RecordingSink final : public EventSink {
 public:
  // Records the event before deciding to fail, so a refused emit still shows up in events.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    events.emplace_back(std::string(event), to_compact_json(payload));
    if (refuse) return make_error("the page is gone");
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events;
  bool refuse = false;
};

// One AppHandle over the config state, runtime, clock and sink owned by the fixture. Tests change
// the config through set, and change the running flag and the clock directly.
class StatusTest : public ::testing::Test {
 protected:
  // Takes the state's mutex, as any writer of the configuration does.
  void set(const AppConfig& config) {
    std::lock_guard lock(state_.mutex);
    state_.config = config;
  }

  ConfigState state_{default_config()};
  Runtime runtime_;
  FixedClock clock_;
  RecordingSink sink_;
  // The handle points at the members above. They are declared first, so they already exist when it
  // is initialised.
  AppHandle app_{.config = &state_, .runtime = &runtime_, .clock = &clock_, .events = &sink_};
};

// A configured record with the given schedule and last backup; the status is ok unless given.
AppConfig backed_up(Schedule schedule, std::optional<UtcTime> last,
                    LastStatus status = LastStatus::kOk) {
  AppConfig c = default_config();
  c.configured = true;
  c.schedule = schedule;
  c.last_backup = last;
  c.last_status = status;
  return c;
}

// The rules are tried in order. A run in progress gives yellow; not configured, never backed up or
// a last error gives red; a stored running status gives yellow; manual or paused gives green;
// otherwise the icon is green until due time plus 300 s and red after. For example, a daily backup
// at kMay1 is due at +86400 s: it is green at +86700 s and red one nanosecond later, so the bound
// is inclusive.
TEST_F(StatusTest, TrayColourFollowsTheFirstRuleThatApplies) {
  const UtcTime due_daily = add_seconds(kMay1, 86400);
  struct Case {
    const char* name;
    AppConfig config;
    bool running;
    UtcTime now;
    TrayColor expected;
  };
  AppConfig unconfigured_ok = backed_up(Schedule::kDaily, kMay1);
  unconfigured_ok.configured = false;
  AppConfig paused = backed_up(Schedule::kDaily, kMay1);
  paused.paused = true;
  // A last backup one nanosecond before a whole second. Hourly plus grace puts the bound at
  // odd_nanos + 3900 s with the same nanoseconds, so +3901 s with 0 ns is one nanosecond past it.
  const UtcTime odd_nanos{kMay1.seconds, 999'999'999};

  const std::vector<Case> cases = {
      {"running while not configured", default_config(), true, kMay1, TrayColor::kYellow},
      {"running beats an old error", backed_up(Schedule::kDaily, kMay1, LastStatus::kError), true,
       kMay1, TrayColor::kYellow},
      {"not configured, last ok", unconfigured_ok, false, kMay1, TrayColor::kRed},
      {"never backed up", backed_up(Schedule::kDaily, std::nullopt, LastStatus::kNever), false,
       kMay1, TrayColor::kRed},
      {"last error", backed_up(Schedule::kDaily, kMay1, LastStatus::kError), false, kMay1,
       TrayColor::kRed},
      {"stored status running", backed_up(Schedule::kDaily, kMay1, LastStatus::kRunning), false,
       kMay1, TrayColor::kYellow},
      {"manual, a year later", backed_up(Schedule::kManual, kMay1), false,
       add_seconds(kMay1, 366 * 86400), TrayColor::kGreen},
      {"paused, a month overdue", paused, false, add_seconds(kMay1, 31 * 86400), TrayColor::kGreen},
      {"ok without a last time", backed_up(Schedule::kHourly, std::nullopt), false, kMay1,
       TrayColor::kGreen},
      {"daily, just backed up", backed_up(Schedule::kDaily, kMay1), false, kMay1,
       TrayColor::kGreen},
      {"daily, grace ends exactly now", backed_up(Schedule::kDaily, kMay1), false,
       add_seconds(due_daily, 300), TrayColor::kGreen},
      {"daily, one nanosecond past the grace", backed_up(Schedule::kDaily, kMay1), false,
       UtcTime{due_daily.seconds + 300, 1}, TrayColor::kRed},
      {"daily, one second past the grace", backed_up(Schedule::kDaily, kMay1), false,
       add_seconds(due_daily, 301), TrayColor::kRed},
      {"hourly with nanoseconds, at the end of the grace", backed_up(Schedule::kHourly, odd_nanos),
       false, UtcTime{odd_nanos.seconds + 3900, 999'999'999}, TrayColor::kGreen},
      {"hourly with nanoseconds, one past", backed_up(Schedule::kHourly, odd_nanos), false,
       UtcTime{odd_nanos.seconds + 3901, 0}, TrayColor::kRed},
      {"weekly, six days on", backed_up(Schedule::kWeekly, kMay1), false,
       add_seconds(kMay1, 6 * 86400), TrayColor::kGreen},
      {"daily, last backup two days ahead of the clock",
       backed_up(Schedule::kDaily, add_seconds(kMay1, 2 * 86400)), false, kMay1, TrayColor::kGreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.config);
    runtime_.running = c.running;
    clock_.now_ = c.now;
    // Checks both the colour computed directly and the colour inside the built record, comparing
    // them by name.
    EXPECT_EQ(tray_color_name(status_color(app_)), tray_color_name(c.expected));
    EXPECT_EQ(build_status(app_).tray, c.expected);
  }
}

// next_due is the last backup plus the schedule's interval. Without a last backup it is now plus
// the interval; for manual it is none; when the last backup lies after now it is now. For example,
// weekly with no last backup gives now + 604800 s.
TEST_F(StatusTest, NextDueIsTheBasePlusTheInterval) {
  const UtcTime now{kMay1.seconds + 50, 7};
  struct Case {
    Schedule schedule;
    std::optional<UtcTime> last;
    std::optional<UtcTime> expected;
  };
  const std::vector<Case> cases = {
      {Schedule::kManual, kMay1, std::nullopt},
      {Schedule::kManual, std::nullopt, std::nullopt},
      {Schedule::kHourly, kMay1, add_seconds(kMay1, 3600)},
      {Schedule::kEvery6Hours, kMay1, add_seconds(kMay1, 21600)},
      {Schedule::kDaily, kMay1, add_seconds(kMay1, 86400)},
      {Schedule::kWeekly, kMay1, add_seconds(kMay1, 604800)},
      {Schedule::kWeekly, std::nullopt, add_seconds(now, 604800)},
      // The clock was set back past the last backup: due now, not an interval after it.
      {Schedule::kDaily, add_seconds(now, 3600), now},
      {Schedule::kHourly, UtcTime{now.seconds, 8}, now},
      {Schedule::kManual, add_seconds(now, 3600), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(schedule_name(c.schedule));
    AppConfig config = backed_up(c.schedule, c.last);
    EXPECT_EQ(next_due(config, now), c.expected);
    // Neither setup nor pause changes the due time.
    config.configured = false;
    config.paused = true;
    EXPECT_EQ(next_due(config, now), c.expected);
  }
}

// Compares the exact compact JSON, including field order, +00:00 offsets and a fractional part
// only when the time has one (.250). The defaults case shows a daily next_run one day after now
// and red, because the record is not configured. A run in progress gives yellow over an error, and
// a manual schedule gives a null next_run.
TEST_F(StatusTest, JsonOfTypicalStates) {
  struct Case {
    const char* name;
    AppConfig config;
    bool running;
    std::string expected;
  };
  AppConfig failed =
      backed_up(Schedule::kManual, UtcTime{kMay1.seconds, 250'000'000}, LastStatus::kError);
  failed.last_error = "restic backup failed: \"x\" \xc3\xbc";
  AppConfig bad_bytes = failed;
  // Text that is not valid UTF-8 is still serialised, with the stray byte replaced.
  bad_bytes.last_error = "broken \xff tail";

  const std::vector<Case> cases = {
      {"defaults", default_config(), false,
       R"({"configured":false,"paused":false,"running":false,"last_backup":null,)"
       R"("last_status":"never","last_error":null,"next_run":"2024-05-02T10:00:00+00:00",)"
       R"("schedule":"daily","tray":"red"})"},
      {"hourly, whole seconds", backed_up(Schedule::kHourly, kMay1), false,
       R"({"configured":true,"paused":false,"running":false,"last_backup":"2024-05-01T10:00:00+00:00",)"
       R"("last_status":"ok","last_error":null,"next_run":"2024-05-01T11:00:00+00:00",)"
       R"("schedule":"hourly","tray":"green"})"},
      {"manual after an error, while running", failed, true,
       R"({"configured":true,"paused":false,"running":true,"last_backup":"2024-05-01T10:00:00.250+00:00",)"
       R"("last_status":"error","last_error":"restic backup failed: \"x\" ü","next_run":null,)"
       R"("schedule":"manual","tray":"yellow"})"},
      {"error text with a stray byte", bad_bytes, false,
       R"({"configured":true,"paused":false,"running":false,"last_backup":"2024-05-01T10:00:00.250+00:00",)"
       R"("last_status":"error","last_error":"broken � tail","next_run":null,)"
       R"("schedule":"manual","tray":"red"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.config);
    runtime_.running = c.running;
    EXPECT_EQ(to_compact_json(status_to_json(build_status(app_))), c.expected);
  }
}

// The hook writes an error status at every clock read. The first build still reports ok and green,
// so it copied the config once before reading the clock and took the colour from that copy. The
// second build sees the error written during the first.
TEST_F(StatusTest, RecordAndColourComeFromOneCopy) {
  set(backed_up(Schedule::kDaily, kMay1));
  // The last run's failure is recorded while the record is being built.
  clock_.on_now = [this] {
    std::lock_guard lock(state_.mutex);
    state_.config.last_status = LastStatus::kError;
  };
  const StatusPayload before = build_status(app_);
  EXPECT_EQ(before.last_status, LastStatus::kOk);
  EXPECT_EQ(before.tray, TrayColor::kGreen);
  const StatusPayload after = build_status(app_);
  EXPECT_EQ(after.last_status, LastStatus::kError);
  EXPECT_EQ(after.tray, TrayColor::kRed);
}

// Without a last backup, next_run is now plus the weekly interval and keeps the clock's
// nanoseconds, so it moves whenever the clock does.
TEST_F(StatusTest, NeverBackedUpNextRunMovesWithTheClock) {
  AppConfig config = default_config();
  config.schedule = Schedule::kWeekly;
  set(config);
  clock_.now_ = UtcTime{kMay1.seconds, 123'456'789};
  EXPECT_EQ(format_rfc3339(*build_status(app_).next_run, UtcSuffix::kOffset),
            "2024-05-08T10:00:00.123456789+00:00");
  clock_.now_ = UtcTime{kMay1.seconds + 1, 0};
  EXPECT_EQ(build_status(app_).next_run, add_seconds(clock_.now_, 604800));
}

TEST_F(StatusTest, EmittedPayloadEqualsTheSerializedRecord) {
  set(backed_up(Schedule::kDaily, UtcTime{kMay1.seconds, 1}));
  emit_status(app_);
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].first, "status://changed");
  EXPECT_EQ(sink_.events[0].second, to_compact_json(status_to_json(build_status(app_))));

  // A refused event is dropped silently.
  sink_.refuse = true;
  // The sink still records the refused event, so the count reaches 2, yet nothing is logged.
  test::LogCapture logs;
  emit_status(app_);
  EXPECT_EQ(sink_.events.size(), 2u);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace zarvo
