/*
 * Loads, saves and shares the configuration record. load_config reads config.json without blocking
 * and falls back to the defaults on any failure. It also notes a file it could not load, so that
 * the next save_config keeps that file aside. ConfigState holds the running copy under a mutex
 * with a generation counter. update_config and update_config_of apply a change and save the whole
 * record under that lock, the latter only while the generation the caller saw is still current.
 */
#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "platform/dirs.h"

namespace zarvo {
namespace {

// Reads the whole file into `out`; 0, or the error number of the failure. Non-blocking, so
// that a FIFO in the file's place cannot stop start-up.
int read_whole_file(const std::filesystem::path& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  out.clear();
  char buf[8192];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried. Any other error ends the loop, and the caller then discards
    // the partial text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;  // also EISDIR for a directory in the file's place
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

// The record in the file, none when there is no file, or why it did not load.
Result<std::optional<AppConfig>> read_config_file(const std::filesystem::path& path) {
  std::string text;
  const int err = read_whole_file(path, text);
  // A missing file, or a path component that is not a directory, counts as no file: the defaults
  // apply, with no warning and nothing kept aside.
  if (err == ENOENT || err == ENOTDIR) return std::optional<AppConfig>();
  if (err != 0) return make_error("config read failed (" + os_error_text(err) + ")");
  // Text that is not UTF-8 is refused before parsing, so the parser only ever sees UTF-8.
  if (!is_valid_utf8(text)) return make_error("config read failed (not UTF-8 text)");
  auto parsed = parse_config(text);
  if (!parsed) return make_error("config parse failed (" + parsed.error() + ")");
  return std::optional<AppConfig>(std::move(parsed).value());
}

// The file that the last load could not read or parse. The first save keeps it aside instead
// of replacing the user's settings with the defaults; one per process, like the file.
struct Unloaded {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

Unloaded& unloaded() {
  static Unloaded state;
  return state;
}

}  // namespace

std::string_view schedule_name(Schedule s) {
  // at() throws std::out_of_range for a value outside the names, rather than reading past the
  // array.
  return kScheduleNames.at(static_cast<std::size_t>(s));
}

std::optional<Schedule> schedule_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kScheduleNames.size(); ++i)
    if (kScheduleNames[i] == name) return static_cast<Schedule>(i);
  return std::nullopt;
}

std::string_view last_status_name(LastStatus s) {
  return kLastStatusNames.at(static_cast<std::size_t>(s));
}

std::optional<std::int64_t> schedule_interval_seconds(Schedule s) {
  switch (s) {
    case Schedule::kManual:
      return std::nullopt;
    case Schedule::kHourly:
      return 3600;
    case Schedule::kEvery6Hours:
      return 21600;
    case Schedule::kDaily:
      return 86400;
    case Schedule::kWeekly:
      return 604800;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return std::nullopt;
}

std::vector<std::string> default_excludes() {
  return {"node_modules", ".git",  "__pycache__", "*.pyc",  ".Trash", ".Trash-*",
          "$RECYCLE.BIN", "*.tmp", "*.temp",      ".cache", "Cache",  "*.log"};
}

AppConfig default_config() {
  AppConfig config;
  // Without a home directory the folder list starts empty. A home path that is not UTF-8 is stored
  // with U+FFFD in place of its bad bytes.
  if (const auto home = platform::home_dir()) config.folders.push_back(utf8_lossy(home->native()));
  config.excludes = default_excludes();
  return config;
}

std::filesystem::path config_path() {
  const auto dir = platform::xdg_dir("XDG_CONFIG_HOME", ".config").value_or(".") / kPackageName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the read or write
  return dir / "config.json";
}

AppConfig load_config() {
  const auto path = config_path();
  auto read = read_config_file(path);
  // The previous note is cleared under the lock after the read, so only the latest load decides
  // whether the next save keeps a file aside.
  std::lock_guard lock(unloaded().mutex);
  unloaded().path.reset();
  if (!read) {
    log::config()->warn("{}; using defaults", read.error());
    unloaded().path = path;
    return default_config();
  }
  if (!read->has_value()) return default_config();
  return std::move(**read);
}

Status save_config(const AppConfig& config) {
  const auto path = config_path();
  std::lock_guard lock(unloaded().mutex);
  // The path is computed again on each call, so the old file is kept aside only when the failed
  // load and this save name the same file.
  bool keep_old = unloaded().path == path;
  if (!keep_old) return save_config_to(path, config);
  // save_config_to clears keep_old only after the old file is set aside. The note is dropped just
  // then, so a failed attempt tries again on the next save.
  Status saved = save_config_to(path, config, &keep_old);
  if (!keep_old) unloaded().path.reset();
  return saved;
}

AppConfig config_snapshot(ConfigState& state) {
  std::lock_guard lock(state.mutex);
  return state.config;
}

AppConfig config_snapshot(ConfigState& state, std::uint64_t& generation) {
  std::lock_guard lock(state.mutex);
  generation = state.generation;
  return state.config;
}

void raise_generation(ConfigState& state) {
  std::lock_guard lock(state.mutex);
  ++state.generation;
}

bool generation_current(ConfigState& state, std::uint64_t generation) {
  std::lock_guard lock(state.mutex);
  return state.generation == generation;
}

namespace {

// The caller holds the lock.
Status change_and_save(ConfigState& state, const std::function<void(AppConfig&)>& change) {
  change(state.config);
  Status saved = save_config(state.config);
  if (!saved) log::config()->warn("config save failed: {}", saved.error());
  return saved;
}

}  // namespace

Status update_config(ConfigState& state, const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(state.mutex);
  return change_and_save(state, change);
}

bool update_config_of(ConfigState& state, std::uint64_t generation,
                      const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(state.mutex);
  // A generation raised since the caller's snapshot means a reset or setup replaced the record, so
  // the stale change is dropped. A failed save is only logged here: true means the change was
  // applied, not that it was saved.
  if (state.generation != generation) return false;
  (void)change_and_save(state, change);
  return true;
}

Status write_connection(ConfigState& state, std::string_view host, std::string_view user,
                        std::uint16_t port, std::string_view path) {
  return update_config(state, [&](AppConfig& config) {
    // Port 0, Connection's "never set" value, is stored as 22.
    config.connection =
        Connection{std::string(trim_ws(host)), std::string(trim_ws(user)),
                   port == 0 ? std::uint16_t{22} : port, std::string(trim_ws(path))};
  });
}

std::string get_config(ConfigState& state) {
  // The snapshot is taken under the lock and serialized after the lock is released.
  return serialize_config_compact(config_snapshot(state));
}

}  // namespace zarvo
