// The configuration record, its file config.json, and the one shared in-memory copy.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/utc_time.h"

namespace zarvo {

// The package name: also the name of the configuration directory.
inline constexpr std::string_view kPackageName = "zarvo-backup";

enum class Schedule { kManual = 0, kHourly = 1, kEvery6Hours = 2, kDaily = 3, kWeekly = 4 };
enum class LastStatus { kNever = 0, kOk = 1, kRunning = 2, kError = 3 };

// The names in the order of the values: stored in the file and sent to the page.
inline constexpr std::array<std::string_view, 5> kScheduleNames = {
    "manual", "hourly", "every6hours", "daily", "weekly"};
inline constexpr std::array<std::string_view, 4> kLastStatusNames = {"never", "ok", "running",
                                                                     "error"};

std::string_view schedule_name(Schedule s);
std::optional<Schedule> schedule_from_name(std::string_view name);
std::string_view last_status_name(LastStatus s);
// Seconds between two scheduled backups; none for the manual schedule.
std::optional<std::int64_t> schedule_interval_seconds(Schedule s);

struct Connection {
  std::string host;
  std::string user;
  std::uint16_t port = 0;  // 0: never set
  std::string path;

  bool operator==(const Connection&) const = default;
};

struct AppConfig {
  bool configured = false;
  Connection connection;
  std::vector<std::string> folders;
  std::vector<std::string> excludes;
  Schedule schedule = Schedule::kDaily;
  std::uint32_t bandwidth_limit_kib = 0;
  std::uint32_t connections = 5;
  bool paused = false;
  std::optional<UtcTime> last_backup;
  LastStatus last_status = LastStatus::kNever;
  std::optional<std::string> last_error;

  bool operator==(const AppConfig&) const = default;
};

// The shared record of the running program. Lock only around a copy, or around a change and
// its save; never while restic runs or while calling anything that takes a copy itself.
struct ConfigState {
  explicit ConfigState(AppConfig initial) : config(std::move(initial)) {}
  std::mutex mutex;
  AppConfig config;
  // Raised under the mutex when a reset or a new setup replaces the installation the record
  // describes; a backup run records its outcome only into the generation it started from.
  // Lives in memory only.
  std::uint64_t generation = 0;
};

std::vector<std::string> default_excludes();
AppConfig default_config();

// $XDG_CONFIG_HOME (absolute only), else ~/.config, else "."; then zarvo-backup/config.json.
// Creates the directory on every call; a failure there is left to the read or write.
std::filesystem::path config_path();

// Never fails: no file gives the defaults silently; a file that cannot be read or parsed logs
// a warning, gives the defaults, and is kept aside by the first save that follows.
AppConfig load_config();

// Parses the text of config.json; the error describes the fault with line and column.
Result<AppConfig> parse_config(std::string_view text);

// The pretty-printed file text, byte-exact.
std::string serialize_config_pretty(const AppConfig& config);
// The same record with nothing between the tokens (the get_config reply).
std::string serialize_config_compact(const AppConfig& config);

// Writes the whole record atomically (temporary file, flush, rename) to the file at the end of
// config.json's symbolic links. A file that an in-place write could not open (read-only) is
// refused and left as it is. The caller holds the ConfigState lock.
Status save_config(const AppConfig& config);
// The same, to an explicit path. With `*keep_old` set, the file found there is first kept
// beside it as "<name>.unreadable-<UTC time>", and `*keep_old` is cleared once that is done.
Status save_config_to(const std::filesystem::path& path, const AppConfig& config,
                      bool* keep_old = nullptr);

AppConfig config_snapshot(ConfigState& state);
// The copy and the generation it belongs to, taken together.
AppConfig config_snapshot(ConfigState& state, std::uint64_t& generation);

// Marks the record as another installation's from now on (a reset, a new setup).
void raise_generation(ConfigState& state);
bool generation_current(ConfigState& state, std::uint64_t generation);

// Changes the shared record and saves the whole file while holding its lock, then releases
// it. `change` runs under the lock: it must not take a copy or save itself. A failed save is
// logged and returned; nothing is rolled back, the record in memory keeps the change.
Status update_config(ConfigState& state, const std::function<void(AppConfig&)>& change);
// update_config, but only while the record is still of `generation`: false, with nothing
// changed or saved, once a reset or a setup has raised it.
bool update_config_of(ConfigState& state, std::uint64_t generation,
                      const std::function<void(AppConfig&)>& change);

Status write_connection(ConfigState& state, std::string_view host, std::string_view user,
                        std::uint16_t port, std::string_view path);

// Body of the get_config command.
std::string get_config(ConfigState& state);

}  // namespace zarvo
