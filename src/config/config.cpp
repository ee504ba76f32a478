#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "platform/dirs.h"

namespace zarvo {
namespace {

// The whole file as bytes; none when it cannot be read as a regular file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;  // also EISDIR for a directory in the file's place
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

}  // namespace

std::string_view schedule_name(Schedule s) {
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

std::optional<LastStatus> last_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kLastStatusNames.size(); ++i)
    if (kLastStatusNames[i] == name) return static_cast<LastStatus>(i);
  return std::nullopt;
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
  return std::nullopt;
}

std::vector<std::string> default_excludes() {
  return {"node_modules", ".git",  "__pycache__", "*.pyc",  ".Trash", ".Trash-*",
          "$RECYCLE.BIN", "*.tmp", "*.temp",      ".cache", "Cache",  "*.log"};
}

AppConfig default_config() {
  AppConfig config;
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
  const auto text = read_whole_file(config_path());
  if (!text || !is_valid_utf8(*text)) return default_config();
  auto parsed = parse_config(*text);
  if (!parsed) {
    log::config()->warn("config parse failed ({}); using defaults", parsed.error());
    return default_config();
  }
  return std::move(parsed).value();
}

Status save_config(const AppConfig& config) { return save_config_to(config_path(), config); }

AppConfig config_snapshot(ConfigState& state) {
  std::lock_guard lock(state.mutex);
  return state.config;
}

Status update_config(ConfigState& state, const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(state.mutex);
  change(state.config);
  Status saved = save_config(state.config);
  if (!saved) log::config()->warn("config save failed: {}", saved.error());
  return saved;
}

Status write_connection(ConfigState& state, std::string_view host, std::string_view user,
                        std::uint16_t port, std::string_view path) {
  return update_config(state, [&](AppConfig& config) {
    config.connection =
        Connection{std::string(trim_ws(host)), std::string(trim_ws(user)),
                   port == 0 ? std::uint16_t{22} : port, std::string(trim_ws(path))};
  });
}

std::string get_config(ConfigState& state) {
  return serialize_config_compact(config_snapshot(state));
}

}  // namespace zarvo
