#include "status/status.h"

namespace zarvo {

std::string_view tray_color_name(TrayColor c) {
  switch (c) {
    case TrayColor::kRed:
      return "red";
    case TrayColor::kGreen:
      return "green";
    case TrayColor::kYellow:
      return "yellow";
  }
  // Reached only for a value outside the three enumerators; it falls back to "red".
  return "red";
}

std::optional<UtcTime> next_due(const AppConfig& config, UtcTime now) {
  const std::optional<std::int64_t> interval = schedule_interval_seconds(config.schedule);
  if (!interval) return std::nullopt;
  // A last backup in the future makes the run due now instead of an interval after that future
  // time.
  if (config.last_backup && *config.last_backup > now) return now;
  // With no backup yet the base is now: on a daily interval of 86400 s, a last backup at 10:00
  // makes the next run 10:00 the following day, and never backed up makes it now plus one day.
  return add_seconds(config.last_backup.value_or(now), *interval);
}

TrayColor status_color(const AppConfig& config, bool running, UtcTime now) {
  // A running backup is yellow before any other rule is checked, even on an unconfigured setup.
  if (running) return TrayColor::kYellow;
  if (!config.configured) return TrayColor::kRed;
  switch (config.last_status) {
    case LastStatus::kNever:
    case LastStatus::kError:
      return TrayColor::kRed;
    case LastStatus::kRunning:
      return TrayColor::kYellow;
    case LastStatus::kOk:
      break;
  }
  // A paused setup whose last run succeeded stays green, because it is never treated as overdue.
  if (config.paused) return TrayColor::kGreen;
  const std::optional<UtcTime> due = next_due(config, now);
  if (!due) return TrayColor::kGreen;
  // Strict: a backup exactly at the end of the grace is still on time.
  return now > add_seconds(*due, kOverdueGraceSeconds) ? TrayColor::kRed : TrayColor::kGreen;
}

TrayColor status_color(const AppHandle& app) {
  // The flag is read first, so while a backup runs no copy of the configuration is taken.
  if (app.runtime->running.load()) return TrayColor::kYellow;
  const AppConfig config = config_snapshot(*app.config);
  return status_color(config, false, app.clock->now());
}

StatusPayload build_status(const AppConfig& config, bool running, UtcTime now) {
  StatusPayload status;
  status.configured = config.configured;
  status.paused = config.paused;
  status.running = running;
  status.last_backup = config.last_backup;
  status.last_status = config.last_status;
  status.last_error = config.last_error;
  status.next_run = next_due(config, now);
  status.schedule = config.schedule;
  status.tray = status_color(config, running, now);
  return status;
}

StatusPayload build_status(const AppHandle& app) {
  const AppConfig config = config_snapshot(*app.config);
  const bool running = app.runtime->running.load();
  return build_status(config, running, app.clock->now());
}

namespace {

nlohmann::ordered_json time_or_null(const std::optional<UtcTime>& t) {
  if (!t) return nullptr;
  return format_rfc3339(*t, UtcSuffix::kOffset);
}

}  // namespace

nlohmann::ordered_json status_to_json(const StatusPayload& status) {
  nlohmann::ordered_json j;
  j["configured"] = status.configured;
  j["paused"] = status.paused;
  j["running"] = status.running;
  j["last_backup"] = time_or_null(status.last_backup);
  j["last_status"] = last_status_name(status.last_status);
  // An absent last error becomes JSON null, not an empty string.
  j["last_error"] = status.last_error ? nlohmann::ordered_json(*status.last_error) : nullptr;
  j["next_run"] = time_or_null(status.next_run);
  j["schedule"] = schedule_name(status.schedule);
  j["tray"] = tray_color_name(status.tray);
  return j;
}

void emit_status(const AppHandle& app) {
  // Dropped on purpose: a refused event or a page that is gone must not disturb the caller.
  (void)app.events->emit("status://changed", status_to_json(build_status(app)));
}

void refresh_tray_and_status(const AppHandle& app) {
  // The tray is redrawn before the event is sent, the order the header promises.
  app.tray->update_tray();
  emit_status(app);
}

}  // namespace zarvo
