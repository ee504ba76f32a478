// What the engine needs of the application, handed in by the program (or by a test): the
// shared state and small interfaces for the clock, processes, secrets, events and the tray.
// The handle is a bundle of pointers: cheap to copy into a background task.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/utc_time.h"

namespace zarvo {

struct ConfigState;
class SecretStore;

namespace platform {
class ProcessLauncher;
class TaskRuntime;
}  // namespace platform

// The running flag: true while a backup runs. Written only by run_backup.
struct Runtime {
  std::atomic<bool> running{false};
  // False while the start-up clears what killed restores left behind; backups wait for true
  // (std::atomic wait and notify_all).
  std::atomic<bool> restores_cleared{true};
};

// Wall clock (UTC, nanoseconds) and monotonic sleeps. Called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
};

// Sends an event to every page and native listener. The payload keeps its keys in the order
// they were set; the shell writes it as text once. Called from any thread; the shell carries
// it to the main thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Refreshes the tray (icon, tooltip, menu) from the current state. Called from any thread.
class TrayRefresher {
 public:
  virtual ~TrayRefresher() = default;
  virtual void update_tray() = 0;
};

// Where the program's own executable lives (restic sits beside it).
class ProgramLocation {
 public:
  virtual ~ProgramLocation() = default;
  virtual Result<std::filesystem::path> executable() = 0;
};

struct AppHandle {
  ConfigState* config = nullptr;
  Runtime* runtime = nullptr;
  SecretStore* secrets = nullptr;
  platform::ProcessLauncher* processes = nullptr;
  platform::TaskRuntime* tasks = nullptr;
  Clock* clock = nullptr;
  EventSink* events = nullptr;
  TrayRefresher* tray = nullptr;
  ProgramLocation* program = nullptr;
};

// A handle with every part set.
AppHandle make_app_handle(ConfigState& config, Runtime& runtime, SecretStore& secrets,
                          platform::ProcessLauncher& processes, platform::TaskRuntime& tasks,
                          Clock& clock, EventSink& events, TrayRefresher& tray,
                          ProgramLocation& program);

}  // namespace zarvo
