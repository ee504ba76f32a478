// An application handle for engine tests, built from real parts where they can run in a test
// (the process launcher, the task runtime, the configuration state) and recording stand-ins
// for the rest. restic is the fake restic or the real one, installed in a per-test scenario
// directory that also stands for the program's own directory.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "engine/app_handle.h"
#include "memory_secret_store.h"
#include "platform/process.h"
#include "platform/task_runtime.h"
#include "test_support.h"

namespace zarvo::test {

// A wall clock that stands still until set; sleeps return at once, are recorded and move the
// clock on by their length. Any thread.
class FakeClock final : public Clock {
 public:
  UtcTime now() override;
  void sleep_for(std::chrono::nanoseconds d) override;

  void set_now(UtcTime t);
  std::vector<std::chrono::nanoseconds> sleeps() const;
  // Runs on the sleeping thread after each sleep is recorded (for instance to block a loop
  // that a test wants to stop after some passes).
  void on_sleep(std::function<void(std::chrono::nanoseconds)> hook);

 private:
  mutable std::mutex mutex_;
  UtcTime now_{1'700'000'000, 0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> hook_;
};

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON
};

// Records every event; can be told to fail. Any thread.
class RecordingEventSink final : public EventSink {
 public:
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  // While set, emit records nothing and fails with this text.
  void fail_with(std::optional<std::string> message);

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::optional<std::string> failure_;
};

// Counts tray refreshes. Any thread.
class RecordingTray final : public TrayRefresher {
 public:
  void update_tray() override;
  int count() const;

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
};

// The program "lives" in the scenario directory, so restic is found there.
class ScenarioLocation final : public ProgramLocation {
 public:
  explicit ScenarioLocation(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> executable() override;
  // While set, executable() fails with this text.
  void fail_with(std::optional<std::string> message);

 private:
  std::mutex mutex_;
  std::filesystem::path dir_;
  std::optional<std::string> failure_;
};

// The real launcher, counting what it starts. spawn runs on whichever thread starts restic.
class CountingLauncher final : public platform::ProcessLauncher {
 public:
  Result<std::unique_ptr<platform::RunningProcess>> spawn(
      const platform::Command& command) override {
    ++spawns;
    return real_.spawn(command);
  }
  std::atomic<int> spawns{0};

 private:
  platform::PosixProcessLauncher real_;
};

enum class Restic { kFake, kReal };

// One test's application: use as a member or a base of a test fixture. The restic password
// is not stored; the configuration is the default one. Create it on the test's thread while no
// restic runs: it sets XDG_CONFIG_HOME and RESTIC_CACHE_DIR for the whole process until it is
// destroyed.
class EngineFixture {
 public:
  explicit EngineFixture(Restic restic = Restic::kFake);
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  AppHandle handle();

  // A configured record: user "u1", host "nas1", port 23, path "backup", one folder that
  // exists.
  static AppConfig sample_config();

  const std::filesystem::path& scenario() const { return scenario_.path(); }
  AppConfig snapshot() { return config_snapshot(config); }

  // Configures the connection, the folders and excludes, and stores both passwords (the
  // repository's is kResticPassword).
  void configure(const Connection& connection, std::string_view sftp_password,
                 std::vector<std::string> folders = {}, std::vector<std::string> excludes = {});
  static constexpr std::string_view kResticPassword = "e2e repository password";

  // Starts a backup as the "Backup now" command does and waits until its final status has
  // been sent; false when that did not happen within `timeout`.
  bool backup_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // The "backup://progress" payloads and the "running" flag of each "status://changed".
  std::vector<nlohmann::json> progress() const;
  std::vector<bool> status_running() const;

  // What the fake restic replays for subcommand `sub` ("default" for any).
  void set_stdout(std::string_view sub, std::string_view text);
  void set_stderr(std::string_view sub, std::string_view text);
  // An exit code ("3") or a signal name ("KILL").
  void set_exit(std::string_view sub, std::string_view code);
  // A bash script sourced by the fake restic in place of the files above.
  void set_script(std::string_view sub, std::string_view body);
  // Removes the fake restic, so that starting restic fails.
  void remove_restic();

  // The fake restic's record of its calls, in call order from 0.
  int call_count() const;
  std::vector<std::string> call_args(int n) const;
  std::map<std::string, std::string> call_env(int n) const;

  TempDir scenario_;
  // Saves land in the scenario, never in the real configuration directory.
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (scenario_.path() / "config-home").c_str()};
  ScopedEnv restic_cache_{"RESTIC_CACHE_DIR", (scenario_.path() / "restic-cache").c_str()};
  // So do the records of restores in progress.
  ScopedEnv state_home_{"XDG_STATE_HOME", (scenario_.path() / "state-home").c_str()};
  // And the run's own files (ssh's error output): the scenario is private, as a runtime
  // directory is.
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", scenario_.path().c_str()};
  ConfigState config;
  Runtime runtime;
  MemorySecretStore secrets;
  CountingLauncher processes;
  FakeClock clock;
  RecordingEventSink events;
  RecordingTray tray;
  ScenarioLocation program;
  // Last, so that it is destroyed first: its destructor waits for tasks using the rest.
  platform::ThreadPoolRuntime tasks;
};

}  // namespace zarvo::test
