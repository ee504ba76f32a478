// The scheduler: one never-ending task that ticks the page and starts due backups.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/utc_time.h"
#include "config/config.h"
#include "engine/app_handle.h"

namespace zarvo {

inline constexpr std::chrono::seconds kSchedulerFirstWait{5};
inline constexpr std::chrono::seconds kSchedulerPassWait{60};

// Whether a backup is due for this copy at `now` (whole seconds, truncated).
bool backup_due(const AppConfig& config, UtcTime now);

// The payload of "schedule://tick": next_run and paused, in this order.
nlohmann::ordered_json schedule_tick_to_json(const AppConfig& config, UtcTime now);

// One pass: tick, and when due, run the backup and wait for it.
void scheduler_tick(const AppHandle& app);

// The first wait, then `passes` passes each followed by its wait; without a count, for ever.
// Tests run a simulated day with a count.
void scheduler_run_passes(const AppHandle& app, std::optional<std::uint64_t> passes);

// Never returns. Runs on a worker thread; waits through app.clock.
[[noreturn]] void scheduler_loop(const AppHandle& app);

}  // namespace zarvo
