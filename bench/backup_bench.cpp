// Measures run_backup. Run from the build directory:
//   bench/backup_bench memory [LINES...]   peak RSS of a backup whose restic prints LINES status
//                                          lines and 100 MB of standard error (child per size)
//   bench/backup_bench files [FILES] [RUNS] wall time of a real local backup of FILES small
//                                          files through run_backup and of the same restic
//                                          commands started directly, runs alternating
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup_run.h"
#include "bench_support.h"
#include "config/config.h"
#include "memory_secret_store.h"
#include "platform/process.h"

// Handed to posix_spawn in run_wait, so each child gets this process's current environment,
// including every variable set with setenv below.
extern char** environ;

namespace fs = std::filesystem;
using namespace zarvo;
using zarvo::bench::FixedLocation;
using zarvo::bench::make_temp_dir;
using zarvo::bench::write_small_files;

namespace {

constexpr std::uint64_t kStderrBytes = 100'000'000;

class CountingSink final : public EventSink {
 public:
  Status emit(std::string_view event, const nlohmann::ordered_json&) override {
    if (event == "backup://progress") ++progress;
    return {};
  }
  std::atomic<std::uint64_t> progress{0};
};

// owner_all replaces the file's permissions with read, write and execute for the owner, so the
// script can be started as the program's restic.
void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Everything run_backup needs, over a directory that holds the "restic" to run.
struct Bench {
  // app holds pointers into this object's own members, so a copy or move would point back at the
  // original. location is dir/zarvo-backup, which puts the restic beside it at dir/restic.
  explicit Bench(const fs::path& dir, std::vector<std::string> folders)
      : state(make_config(std::move(folders))), location(dir / "zarvo-backup") {
    secrets.put(kAccountRestic, "bench-password");
    app.config = &state;
    app.runtime = &runtime;
    app.secrets = &secrets;
    app.processes = &launcher;
    app.clock = &clock;
    app.events = &events;
    app.tray = &tray;
    app.program = &location;
  }
  // Excludes are cleared so that no file under the given folders is skipped.
  static AppConfig make_config(std::vector<std::string> folders) {
    AppConfig c;
    c.configured = true;
    c.connection = {"bench.invalid", "bench", 22, "repo"};
    c.folders = std::move(folders);
    c.excludes.clear();
    return c;
  }

  ConfigState state;
  Runtime runtime;
  test::MemorySecretStore secrets;
  bench::RecordingLauncher launcher;
  SystemClock clock;
  CountingSink events;
  bench::NoTray tray;
  FixedLocation location;
  AppHandle app;
};

// Returns the rest of the "VmHWM:" line, the peak resident set, with its spacing and unit. Returns
// "?" if the line is absent.
std::string vm_hwm() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return "?";
}

int memory_child(std::uint64_t lines, std::uint64_t stderr_bytes) {
  const fs::path dir = make_temp_dir("zarvo-bench-mem");
  // Points the configuration home at the temporary folder, which is removed at the end.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("BENCH_LINES", std::to_string(lines).c_str(), 1);
  setenv("BENCH_STDERR_BYTES", std::to_string(stderr_bytes).c_str(), 1);
  write_script(dir / "restic", R"(#!/bin/bash
for a in "$@"; do [ "$a" = backup ] && is_backup=1; done
[ -n "${is_backup:-}" ] || exit 0
yes '{"message_type":"status","percent_done":0.5,"total_files":6,"files_done":3,"total_bytes":600015,"bytes_done":300000,"current_files":["/src/docs/file3.bin"]}' | head -n "$BENCH_LINES"
yes 'restic: an error line of about eighty bytes that repeats until the budget is spent' | head -c "$BENCH_STDERR_BYTES" >&2
echo '{"message_type":"summary","files_new":1,"files_changed":2,"data_added":1234}'
)");
  Bench bench(dir, {dir.string()});
  run_backup(bench.app);
  const AppConfig after = config_snapshot(bench.state);
  std::printf("lines=%llu stderr_bytes=%llu progress_events=%llu status=%s VmHWM=%s\n",
              static_cast<unsigned long long>(lines), static_cast<unsigned long long>(stderr_bytes),
              static_cast<unsigned long long>(bench.events.progress.load()),
              std::string(last_status_name(after.last_status)).c_str(), vm_hwm().c_str());
  fs::remove_all(dir);
  return after.last_status == LastStatus::kOk ? 0 : 1;
}

// posix_spawn does not search PATH, so argv[0] must be a path. Returns -1 if the spawn fails or
// the child did not exit normally, otherwise the child's exit code.
int run_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An even count averages the middle two values, e.g. {1,3,4,9} gives (3+4)/2 = 3.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Makes 2*runs runs. Even runs go through run_backup, and each odd run replays the commands that
// the even run before it recorded. With runs=3, runs 0, 2 and 4 use run_backup, and runs 1, 3 and
// 5 start restic directly. Every run gets a fresh repository and cache.
int files_bench(int file_count, int runs) {
  const fs::path dir = make_temp_dir("zarvo-bench-files");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const fs::path source = dir / "source";
  write_small_files(source, file_count);
  // The repository is local: the wrapper points restic at this run's repository and cache.
  write_script(dir / "restic",
               std::string("#!/bin/sh\nexport RESTIC_REPOSITORY=\"$BENCH_REPO\"\n") + "exec " +
                   ZARVO_RESTIC_PATH + " \"$@\"\n");
  Bench bench(dir, {source.string()});

  std::vector<double> through, direct;
  for (int run = 0; run < 2 * runs; ++run) {
    const fs::path repo = dir / ("repo" + std::to_string(run));
    // Read by the wrapper script, which exports it as RESTIC_REPOSITORY.
    setenv("BENCH_REPO", repo.c_str(), 1);
    setenv("RESTIC_CACHE_DIR", (dir / ("cache" + std::to_string(run))).c_str(), 1);
    // The password is set only for init and then unset. This way the backup gets it from the
    // secret store ("bench-password") or from the recorded commands.
    setenv("RESTIC_PASSWORD", "bench-password", 1);
    if (run_wait({ZARVO_RESTIC_PATH, "-q", "-r", repo.string(), "init"}) != 0) {
      std::fprintf(stderr, "restic init failed\n");
      return 1;
    }
    unsetenv("RESTIC_PASSWORD");
    const bool via_run_backup = run % 2 == 0;
    const auto start = std::chrono::steady_clock::now();
    if (via_run_backup) {
      // Cleared so that the direct run that follows replays only this run's commands.
      bench.launcher.commands.clear();
      run_backup(bench.app);
      through.push_back(seconds_since(start));
      if (config_snapshot(bench.state).last_status != LastStatus::kOk) {
        std::fprintf(stderr, "run_backup failed: %s\n",
                     config_snapshot(bench.state).last_error.value_or("").c_str());
        return 1;
      }
    } else {
      // The same two commands run_backup ran last time: the backup, then the retention.
      std::vector<platform::Command> commands;
      {
        // The launcher's list is guarded by its mutex because spawn may record from any thread.
        std::lock_guard lock(bench.launcher.mutex);
        commands = bench.launcher.commands;
      }
      for (const auto& command : commands) {
        if (bench::run_direct(command) != 0) {
          std::fprintf(stderr, "direct restic failed\n");
          return 1;
        }
      }
      direct.push_back(seconds_since(start));
    }
    std::printf("run %d %s: %.2f s\n", run, via_run_backup ? "run_backup" : "direct",
                via_run_backup ? through.back() : direct.back());
    std::fflush(stdout);
    // Only the repository is removed here; the cache folders stay until dir is removed.
    fs::remove_all(repo);
  }
  // A ratio above 1 means run_backup took longer than restic started directly.
  const double a = median(through), b = median(direct);
  std::printf("files=%d runs=%d median run_backup=%.2f s, direct=%.2f s, ratio=%.4f\n", file_count,
              runs, a, b, a / b);
  fs::remove_all(dir);
  return 0;
}

// Re-executes this binary through /proc/self/exe as "memory-child", one child per size, so each
// peak starts from a fresh process. Stops at the first child that fails.
int memory_bench(std::vector<std::uint64_t> sizes) {
  for (std::uint64_t lines : sizes) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    if (run_wait({self, "memory-child", std::to_string(lines), std::to_string(kStderrBytes)}) !=
        0) {
      std::fprintf(stderr, "child for %llu lines failed\n", static_cast<unsigned long long>(lines));
      return 1;
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

// The default mode is "memory". "memory-child" needs exactly two numbers. "files" defaults to
// 200,000 files and 3 runs. Any other mode prints the usage and returns 2.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "memory";
  if (mode == "memory-child" && argc == 4) {
    return memory_child(std::stoull(argv[2]), std::stoull(argv[3]));
  }
  if (mode == "memory") {
    std::vector<std::uint64_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::stoull(argv[i]));
    // With no sizes given, two backups are measured: 10,000 and 1,000,000 status lines.
    if (sizes.empty()) sizes = {10'000, 1'000'000};
    return memory_bench(sizes);
  }
  if (mode == "files") {
    return files_bench(argc > 2 ? std::atoi(argv[2]) : 200'000, argc > 3 ? std::atoi(argv[3]) : 3);
  }
  std::fprintf(stderr, "usage: backup_bench memory [LINES...] | files [FILES] [RUNS]\n");
  return 2;
}
