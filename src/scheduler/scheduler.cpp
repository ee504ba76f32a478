#include "scheduler/scheduler.h"

#include <cstdlib>

#include "backup/backup_run.h"
#include "common/log.h"
#include "status/status.h"

namespace zarvo {

bool backup_due(const AppConfig& config, UtcTime now) {
  if (!config.configured || config.paused) return false;
  const auto interval = schedule_interval_seconds(config.schedule);
  if (!interval) return false;
  // A last backup in the future (the clock was set back, a hand edit) would hold every
  // scheduled backup back until the clock passes it: due, like a missing one.
  if (!config.last_backup || *config.last_backup > now) return true;
  return whole_seconds_between(*config.last_backup, now) >= *interval;
}

nlohmann::ordered_json schedule_tick_to_json(const AppConfig& config, UtcTime now) {
  nlohmann::ordered_json tick;
  const auto next = next_due(config, now);
  tick["next_run"] = next ? nlohmann::ordered_json(format_rfc3339(*next, UtcSuffix::kOffset))
                          : nlohmann::ordered_json(nullptr);
  tick["paused"] = config.paused;
  return tick;
}

void scheduler_tick(const AppHandle& app) {
  const AppConfig config = config_snapshot(*app.config);
  const UtcTime now = app.clock->now();
  (void)app.events->emit("schedule://tick", schedule_tick_to_json(config, now));
  if (backup_due(config, now)) {
    log::scheduler()->info("scheduler: backup due, starting");
    run_backup(app);
  }
}

void scheduler_run_passes(const AppHandle& app, std::optional<std::uint64_t> passes) {
  app.clock->sleep_for(kSchedulerFirstWait);
  for (std::uint64_t pass = 0; !passes || pass < *passes; ++pass) {
    scheduler_tick(app);
    app.clock->sleep_for(kSchedulerPassWait);
  }
}

void scheduler_loop(const AppHandle& app) {
  scheduler_run_passes(app, std::nullopt);
  std::abort();  // unreachable: the passes above never end
}

}  // namespace zarvo
