// The application as the end-to-end tests run it: real process launcher, task runtime and
// clock, real restic beside the "program", an in-memory secret store, recording events,
// and the private sshd that every test of this program shares.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_run.h"
#include "config/config.h"
#include "engine/app_handle.h"
#include "engine_fixture.h"
#include "memory_secret_store.h"
#include "platform/process.h"
#include "platform/task_runtime.h"
#include "sshd_fixture.h"
#include "test_support.h"

namespace zarvo::test {

// The server of this test program, started before the first test and stopped after the last.
SshdServer& sftp_server();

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

// One application with its own restic cache and configuration directory. Create it on the
// test's thread while no restic runs: it sets RESTIC_CACHE_DIR and XDG_CONFIG_HOME for the
// whole process until it is destroyed.
class E2eApp {
 public:
  E2eApp();
  E2eApp(const E2eApp&) = delete;
  E2eApp& operator=(const E2eApp&) = delete;

  AppHandle handle();
  AppConfig config() { return config_snapshot(state); }

  // Configures the connection to the shared server at `repository`, the given folders and
  // excludes, and stores both passwords (the server's SFTP password unless told otherwise).
  void configure(const std::filesystem::path& repository, std::vector<std::string> folders = {},
                 std::vector<std::string> excludes = {});

  // Starts a backup as the "Backup now" command does and waits until its final status has
  // been sent; false when that did not happen in time.
  bool backup_and_wait();

  // The "backup://progress" payloads and the "running" flag of each "status://changed".
  std::vector<nlohmann::json> progress() const;
  std::vector<bool> status_running() const;

  static constexpr std::string_view kResticPassword = "e2e repository password";

  TempDir dir;
  ScopedEnv cache_env;
  ScopedEnv config_env;
  ConfigState state;
  Runtime runtime;
  MemorySecretStore secrets;
  CountingLauncher processes;
  SystemClock clock;
  RecordingEventSink events;
  RecordingTray tray;
  ScenarioLocation program;
  // Last, so that it is destroyed first: its destructor waits for tasks using the rest.
  platform::ThreadPoolRuntime tasks;
};

}  // namespace zarvo::test
