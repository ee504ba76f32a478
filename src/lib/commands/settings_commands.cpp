/*
 * Command bodies for settings changes and shell services. The three config setters go through
 * `change_and_save`, which applies a lambda via `update_config` and, only for schedule and pause,
 * refreshes the tray and status after a successful save. The autostart and file-manager commands
 * call `app.shell` directly and turn its `Status` into a null or an error reply.
 */
#include "lib/commands/settings_commands.h"

#include <functional>

#include "config/config.h"
#include "status/status.h"

namespace zarvo::lib::commands {

namespace {

// Saves one change; on success the tray and the status follow it when `refresh` is set.
Reply change_and_save(const App& app, const std::function<void(AppConfig&)>& change, bool refresh) {
  // A failed save returns before any refresh, so the tray never shows an unsaved value.
  if (Status saved = update_config(*app.engine.config, change); !saved)
    return make_error(saved.error());
  if (refresh) {
    refresh_tray_and_status(app.engine);
  }
  return Json(nullptr);
}

}  // namespace

Reply set_schedule(const App& app, const std::string& schedule) {
  const std::optional<Schedule> chosen = schedule_from_name(schedule);
  if (!chosen) return make_error("unknown schedule: " + schedule);
  return change_and_save(
      app, [&](AppConfig& config) { config.schedule = *chosen; }, true);
}

Reply set_settings(const App& app, std::uint32_t bandwidth_limit_kib, std::uint32_t connections) {
  // Neither value shows in the status record or the tray.
  return change_and_save(
      app,
      [&](AppConfig& config) {
        config.bandwidth_limit_kib = bandwidth_limit_kib;
        // Zero is stored as one, so the stored count is at least one.
        config.connections = connections == 0 ? 1 : connections;
      },
      false);
}

Reply set_paused(const App& app, bool paused) {
  return change_and_save(
      app, [&](AppConfig& config) { config.paused = paused; }, true);
}

Reply get_autostart(const App& app) {
  const Result<bool> enabled = app.shell->autostart().is_enabled();
  // A failed query is reported as false, not as an error.
  return Json(enabled.ok() && *enabled);
}

Reply set_autostart(const App& app, bool enabled) {
  shell::Autostart& autostart = app.shell->autostart();
  return null_or_error(enabled ? autostart.enable() : autostart.disable());
}

Reply open_in_files(const App& app, const std::string& path) {
  return null_or_error(app.shell->open_path(path));
}

}  // namespace zarvo::lib::commands
