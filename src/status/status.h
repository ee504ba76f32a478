// The status record the page shows and the tray mirrors, computed afresh on demand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utc_time.h"
#include "config/config.h"
#include "engine/app_handle.h"

namespace zarvo {

enum class TrayColor { kRed, kGreen, kYellow };
std::string_view tray_color_name(TrayColor c);  // "red", "green", "yellow"

inline constexpr std::int64_t kOverdueGraceSeconds = 300;

struct StatusPayload {
  bool configured = false;
  bool paused = false;
  bool running = false;
  std::optional<UtcTime> last_backup;
  LastStatus last_status = LastStatus::kNever;
  std::optional<std::string> last_error;
  std::optional<UtcTime> next_run;
  Schedule schedule = Schedule::kDaily;
  TrayColor tray = TrayColor::kRed;
};

// Base (last backup, else now) plus the schedule's interval; none on the manual schedule.
// A last backup later than `now` (the clock was set back, a hand edit) makes it due now.
std::optional<UtcTime> next_due(const AppConfig& config, UtcTime now);

// The colour rule on one copy of the configuration, the running flag and now.
TrayColor status_color(const AppConfig& config, bool running, UtcTime now);
// Reads the flag and, unless a backup runs, takes its own copy.
TrayColor status_color(const AppHandle& app);

// The record of one copy, one reading of the flag and one now; its tray colour comes from the
// same three, so the record and a tray drawn from it always agree.
StatusPayload build_status(const AppConfig& config, bool running, UtcTime now);
// Takes one copy of the configuration.
StatusPayload build_status(const AppHandle& app);

// The record's JSON value, keys in the record's order, times ending in +00:00. The reply of
// get_status and the payload of "status://changed".
nlohmann::ordered_json status_to_json(const StatusPayload& status);
// Builds the record and sends "status://changed"; every failure is dropped.
void emit_status(const AppHandle& app);

// After a change the tray and the status record show: the tray first, then "status://changed".
// Any thread.
void refresh_tray_and_status(const AppHandle& app);

}  // namespace zarvo
