// An application handle for engine tests, built from real parts where they can run in a test
// (the process launcher, the task runtime, the configuration state) and recording stand-ins
// for the rest. restic is the fake restic, installed in a per-test scenario directory that
// also stands for the program's own directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One test's application: use as a member or a base of a test fixture. The restic password
// is not stored; the configuration is the default one.
class EngineFixture {
 public:
  EngineFixture();
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  AppHandle handle();

  // A configured record: user "u1", host "nas1", port 23, path "backup", one folder.
  static AppConfig sample_config();

  const std::filesystem::path& scenario() const { return scenario_.path(); }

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
  ConfigState config;
  Runtime runtime;
  MemorySecretStore secrets;
  platform::PosixProcessLauncher processes;
  FakeClock clock;
  RecordingEventSink events;
  RecordingTray tray;
  ScenarioLocation program;
  // Last, so that it is destroyed first: its destructor waits for tasks using the rest.
  platform::ThreadPoolRuntime tasks;
};

}  // namespace zarvo::test
