#include "engine_fixture.h"

#include "backup/backup_run.h"
#include "common/json_text.h"

namespace zarvo::test {

namespace {

// Splits on NUL bytes. Empty fields between two NULs are kept, but a trailing NUL adds no empty
// field. For example, "a\0\0b\0" gives "a", "", "b", and empty input gives nothing.
std::vector<std::string> split_nul(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t end = data.find('\0', start);
    if (end == std::string::npos) {
      out.push_back(data.substr(start));
      break;
    }
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

UtcTime FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

// Moves the clock on by d and carries whole seconds. For example, 10 s + 900'000'000 ns with d =
// 1.2 s gives total 1'100'000'000, so seconds become 10 + 1 + 1 = 12 and nanos 100'000'000.
void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    const auto total = now_.nanos + d.count() % 1'000'000'000;
    now_.seconds += d.count() / 1'000'000'000 + total / 1'000'000'000;
    now_.nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
    hook = hook_;
  }
  // The hook is copied under the lock but called after the lock is released. A hook can therefore
  // call now, set_now or on_sleep without deadlocking, and can block without stalling other
  // threads.
  if (hook) hook(d);
}

void FakeClock::set_now(UtcTime t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeClock::on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

Status RecordingEventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  // While a failure is set, returns before recording, so failed emits leave no event behind.
  if (failure_) return make_error(*failure_);
  events_.push_back({std::string(event), to_compact_json(payload)});
  return {};
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Filters under the lock and returns copies in emit order.
std::vector<RecordedEvent> RecordingEventSink::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void RecordingEventSink::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

void RecordingTray::update_tray() {
  std::lock_guard lock(mutex_);
  ++count_;
}

int RecordingTray::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

Result<std::filesystem::path> ScenarioLocation::executable() {
  std::lock_guard lock(mutex_);
  if (failure_) return make_error(*failure_);
  // Returns the name zarvo-backup inside the scenario directory unless a failure is set.
  return dir_ / "zarvo-backup";
}

void ScenarioLocation::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

// program is built from scenario_, which is constructed first because it is declared first. The
// symlink then points restic in the scenario at the chosen binary.
EngineFixture::EngineFixture(Restic restic) : config(default_config()), program(scenario_.path()) {
  const std::filesystem::path target =
      restic == Restic::kReal ? std::filesystem::path(ZARVO_RESTIC_PATH)
                              : std::filesystem::path(ZARVO_TEST_SUPPORT_DIR) / "fake-restic";
  std::filesystem::create_symlink(target, scenario_ / "restic");
}

AppHandle EngineFixture::handle() {
  // Builds a new handle on each call, but every handle refers to the same members, so all of them
  // share state.
  return make_app_handle(config, runtime, secrets, processes, tasks, clock, events, tray, program);
}

AppConfig EngineFixture::sample_config() {
  AppConfig c = default_config();
  c.configured = true;
  c.connection = Connection{"nas1", "u1", 23, "backup"};
  c.folders = {ZARVO_TEST_SUPPORT_DIR};  // a folder that exists
  return c;
}

// Writes the config under its mutex and forces the manual schedule, then stores both passwords
// after the lock is released.
void EngineFixture::configure(const Connection& connection, std::string_view sftp_password,
                              std::vector<std::string> folders, std::vector<std::string> excludes) {
  {
    std::lock_guard lock(config.mutex);
    AppConfig& c = config.config;
    c.configured = true;
    c.connection = connection;
    c.folders = std::move(folders);
    c.excludes = std::move(excludes);
    c.schedule = Schedule::kManual;
  }
  secrets.put(kAccountSftp, std::string(sftp_password));
  secrets.put(kAccountRestic, std::string(kResticPassword));
}

bool EngineFixture::backup_and_wait(std::chrono::milliseconds timeout) {
  // Counts the earlier status events first, so events from previous runs cannot end the wait.
  const std::size_t before = status_running().size();
  backup_now_task(handle());
  // A run sends "status://changed" at its start and, once the flag is cleared, at its end.
  return wait_for(
      [&] {
        const auto running = status_running();
        // Needs at least two new events, the newest with running false, and the runtime flag
        // cleared. For example, with 2 events before the call it waits for 4 or more.
        return running.size() >= before + 2 && !running.back() && !runtime.running;
      },
      timeout);
}

std::vector<nlohmann::json> EngineFixture::progress() const {
  std::vector<nlohmann::json> out;
  for (const auto& e : events.events_named("backup://progress"))
    out.push_back(nlohmann::json::parse(e.payload, nullptr, false));
  return out;
}

std::vector<bool> EngineFixture::status_running() const {
  std::vector<bool> out;
  for (const auto& e : events.events_named("status://changed")) {
    const auto payload = nlohmann::json::parse(e.payload, nullptr, false);
    // A payload that is not an object with a boolean "running" counts as false.
    const bool running = payload.is_object() && payload.contains("running") &&
                         payload["running"].is_boolean() && payload["running"].get<bool>();
    out.push_back(running);
  }
  return out;
}

void EngineFixture::set_stdout(std::string_view sub, std::string_view text) {
  write_file(scenario_ / (std::string(sub) + ".stdout"), text);
}

void EngineFixture::set_stderr(std::string_view sub, std::string_view text) {
  write_file(scenario_ / (std::string(sub) + ".stderr"), text);
}

void EngineFixture::set_exit(std::string_view sub, std::string_view code) {
  write_file(scenario_ / (std::string(sub) + ".exit"), code);
}

void EngineFixture::set_script(std::string_view sub, std::string_view body) {
  write_file(scenario_ / (std::string(sub) + ".sh"), body);
}

void EngineFixture::remove_restic() { std::filesystem::remove(scenario_ / "restic"); }

int EngineFixture::call_count() const {
  int n = 0;
  while (std::filesystem::exists(scenario_ / "calls" / (std::to_string(n) + ".args"))) ++n;
  return n;
}

std::vector<std::string> EngineFixture::call_args(int n) const {
  return split_nul(read_file(scenario_ / "calls" / (std::to_string(n) + ".args")));
}

std::map<std::string, std::string> EngineFixture::call_env(int n) const {
  std::map<std::string, std::string> out;
  for (const std::string& entry :
       split_nul(read_file(scenario_ / "calls" / (std::to_string(n) + ".env")))) {
    // Entries without '=' are skipped. Only the first '=' splits an entry, so values may contain
    // '=', and a repeated name keeps its last value.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

}  // namespace zarvo::test
