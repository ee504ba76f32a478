// What the benches share: a fixed program location (restic beside a chosen executable), a
// wall-clock timer, shell commands that must succeed, and a stand-in restic that replays saved
// output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/restic.h"
#include "config/config.h"
#include "config/secrets.h"
#include "engine/app_handle.h"
#include "memory_secret_store.h"
#include "platform/process.h"
#include "platform/task_runtime.h"

namespace zarvo::bench {

class FixedLocation final : public ProgramLocation {
 public:
  explicit FixedLocation(std::filesystem::path exe) : exe_(std::move(exe)) {}
  Result<std::filesystem::path> executable() override { return exe_; }

 private:
  std::filesystem::path exe_;
};

// The smallest, middle and largest of a run's figures.
struct Spread {
  double min, median, max;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A fresh private folder under the temporary folder, named `name`-XXXXXX.
inline std::filesystem::path make_temp_dir(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// `count` small files under `source`, a thousand to a folder, as a user's tree of documents.
inline void write_small_files(const std::filesystem::path& source, int count) {
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path sub = source / std::string("d").append(std::to_string(i / 1000));
    if (i % 1000 == 0) std::filesystem::create_directories(sub);
    std::ofstream(sub / std::string("f").append(std::to_string(i)).append(".txt"))
        << "small file number " << i << '\n';
  }
}

// A path as one word of a shell command (the benches' own folders hold no quote).
inline std::string quoted(const std::filesystem::path& p) {
  return std::string("'").append(p.string()).append("'");
}

// A folder `work`/scenario whose restic prints `saved` and nothing else, so that a run costs
// the runner and the reading alone; the folder, for a FixedLocation beside it.
inline std::filesystem::path write_replaying_restic(const std::filesystem::path& work,
                                                    const std::filesystem::path& saved) {
  const std::filesystem::path scenario = work / "scenario";
  std::filesystem::create_directories(scenario);
  {
    std::ofstream script(scenario / "restic");
    script << "#!/bin/sh\nexec cat " << quoted(saved) << "\n";
  }
  std::filesystem::permissions(scenario / "restic", std::filesystem::perms::owner_all);
  return scenario;
}

class NoTray final : public TrayRefresher {
 public:
  void update_tray() override {}
};

class NoEvents final : public EventSink {
 public:
  Status emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

// The program's restic for a bench that runs the engine: `dir`/restic, the real `restic` on the
// local repository that BENCH_REPO names, after the shell line `first` (may be empty).
inline void write_local_restic(const std::filesystem::path& dir,
                               const std::filesystem::path& restic, std::string_view first = "") {
  {
    std::ofstream script(dir / "restic");
    script << "#!/bin/sh\nexport RESTIC_REPOSITORY=\"$BENCH_REPO\"\n"
           << first << "exec " << restic.string() << " \"$@\"\n";
  }
  std::filesystem::permissions(dir / "restic", std::filesystem::perms::owner_all);
}

// The parts an application handle takes, for a bench: `config` in its state, the repository
// password in memory, the real clock and task runtime, no tray, and the program in `dir` (so
// restic is the one write_local_restic wrote there).
template <typename Launcher, typename Sink>
struct EngineParts {
  EngineParts(AppConfig config, const std::filesystem::path& dir)
      : state(std::move(config)), location(dir / "zarvo-backup") {
    secrets.put(kAccountRestic, "bench-password");
    app = make_app_handle(state, runtime, secrets, launcher, tasks, clock, events, tray, location);
  }
  EngineParts(const EngineParts&) = delete;
  EngineParts& operator=(const EngineParts&) = delete;

  ConfigState state;
  Runtime runtime;
  test::MemorySecretStore secrets;
  Launcher launcher;
  SystemClock clock;
  Sink events;
  NoTray tray;
  FixedLocation location;
  // Last, so that it is destroyed first: it waits for the tasks that use the rest.
  platform::ThreadPoolRuntime tasks;
  AppHandle app;
};

// Remembers every command it starts, so the direct runs use exactly the program's. Any thread.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  Result<std::unique_ptr<platform::RunningProcess>> spawn(
      const platform::Command& command) override {
    {
      std::lock_guard lock(mutex);
      commands.push_back(command);
    }
    return inner.spawn(command);
  }
  std::mutex mutex;
  std::vector<platform::Command> commands;
  platform::PosixProcessLauncher inner;
};

// Starts `command` as a plain child with its output sent to /dev/null, and waits for it.
inline int run_direct(const platform::Command& command) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::none_of(command.env.begin(), command.env.end(),
                     [&](const auto& kv) { return kv.first == name; }))
      env_text.push_back(entry);
  }
  for (const auto& [k, v] : command.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{command.program.string()};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zarvo::bench
