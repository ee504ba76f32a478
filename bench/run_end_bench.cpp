// From the click to the end of a backup (and to the end of the reload), with the dashboard's reload
// on "done" (a snapshot listing and the statistics, started as the page starts them while retention
// runs), next to the same restic backup and forget --prune started directly one after the other.
// Runs alternate, each on a fresh local repository. Run from the build directory:
//   bench/run_end_bench [FILES] [PAIRS]      (defaults: 200000 small files, 5 pairs)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "backup/backup_run.h"
#include "backup/repository.h"
#include "bench_support.h"
#include "common/log.h"
#include "config/config.h"
#include "memory_secret_store.h"
#include "platform/process.h"
#include "platform/task_runtime.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace zarvo;
using bench::Spread;
using bench::spread;
using Steady = std::chrono::steady_clock;

namespace {

// Counts the runner's lock retries. Any thread.
class RetryCounter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> retries{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find("the repository is locked") != std::string_view::npos) ++retries;
  }
  void flush_() override {}
};

// On "done", reloads the dashboard on the task runtime, as the page's commands run there.
class ReloadingSink final : public EventSink {
 public:
  // Runs on the backup's worker.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event == "backup://progress" && payload.value("phase", "") == "done") {
      for (int which = 0; which < 2; ++which) {
        app->tasks->spawn([this, which] {
          const AppConfig config = config_snapshot(*app->config);
          const bool ok =
              which == 0 ? query_snapshots(*app, config).ok() : repository_stats(*app, config).ok();
          std::lock_guard lock(mutex);
          failed = failed || !ok;
          ++finished;
          last_end = Steady::now();
          changed.notify_all();
        });
      }
    }
    return {};
  }

  // The end of the second reply.
  Steady::time_point wait_for_reload() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == 2; });
    finished = 0;
    return last_end;
  }

  AppHandle* app = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  bool failed = false;
  Steady::time_point last_end;
};

std::string subcommand(const platform::Command& c) {
  std::size_t i = 0;
  while (i + 1 < c.args.size() && (c.args[i] == "-o" || c.args[i] == "--limit-upload")) i += 2;
  return i < c.args.size() ? c.args[i] : "";
}

double seconds_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int file_count = argc > 1 ? std::atoi(argv[1]) : 200'000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path dir = bench::make_temp_dir("zarvo-bench-run-end");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const fs::path source = dir / "source";
  bench::write_small_files(source, file_count);
  // The repository is local: the wrapper points restic at this run's repository.
  bench::write_local_restic(dir, ZARVO_RESTIC_PATH);

  AppConfig initial;
  initial.configured = true;
  initial.connection = {"bench.invalid", "bench", 22, "repo"};
  initial.folders = {source.string()};
  bench::EngineParts<bench::RecordingLauncher, ReloadingSink> parts(initial, dir);
  AppHandle& app = parts.app;
  parts.events.app = &parts.app;
  auto retries = std::make_shared<RetryCounter>();
  log::add_sink(retries);

  std::vector<double> through, reloaded, direct;
  std::vector<platform::Command> last_commands;
  for (int run = 0; run < 2 * pairs; ++run) {
    const fs::path repo = dir / ("repo" + std::to_string(run));
    setenv("BENCH_REPO", repo.c_str(), 1);
    setenv("RESTIC_CACHE_DIR", (dir / ("cache" + std::to_string(run))).c_str(), 1);
    const std::string init = std::string("RESTIC_PASSWORD=bench-password ") + ZARVO_RESTIC_PATH +
                             " -q -r " + bench::quoted(repo) + " init";
    bench::run_or_die(init);
    const bool program = run % 2 == 0;
    const auto start = Steady::now();
    if (program) {
      {
        std::lock_guard lock(parts.launcher.mutex);
        parts.launcher.commands.clear();
      }
      const int retries_before = retries->retries;
      run_backup(app);  // the click's worker, here this thread
      const auto run_end = Steady::now();
      const auto reload_end = parts.events.wait_for_reload();
      through.push_back(seconds_between(start, run_end));
      reloaded.push_back(seconds_between(start, std::max(run_end, reload_end)));
      const AppConfig after = config_snapshot(parts.state);
      if (after.last_status != LastStatus::kOk || parts.events.failed) {
        std::fprintf(stderr, "run failed: %s\n", after.last_error.value_or("reload").c_str());
        return 1;
      }
      std::printf(
          "run %d program: %.2f s to the run's end, %.2f s to the reload's (lock retries %d)\n",
          run, through.back(), reloaded.back(), retries->retries - retries_before);
      std::lock_guard lock(parts.launcher.mutex);
      last_commands.clear();
      for (const auto& c : parts.launcher.commands)
        if (subcommand(c) == "backup" || subcommand(c) == "forget") last_commands.push_back(c);
    } else {
      for (const auto& command : last_commands) {
        if (bench::run_direct(command) != 0) {
          std::fprintf(stderr, "direct restic %s failed\n", subcommand(command).c_str());
          return 1;
        }
      }
      direct.push_back(seconds_between(start, Steady::now()));
      std::printf("run %d direct:  %.2f s\n", run, direct.back());
    }
    std::fflush(stdout);
    fs::remove_all(repo);
  }
  log::remove_sink(retries);
  const Spread a = spread(through), r = spread(reloaded), b = spread(direct);
  std::printf(
      "files=%d pairs=%d\n  program, click to the run's end:  min %.2f median %.2f max %.2f s\n"
      "  program, click to the reload's end: min %.2f median %.2f max %.2f s\n"
      "  direct backup + forget --prune:     min %.2f median %.2f max %.2f s\n"
      "  ratio of medians: run %.3f, reload %.3f\n",
      file_count, pairs, a.min, a.median, a.max, r.min, r.median, r.max, b.min, b.median, b.max,
      a.median / b.median, r.median / b.median);
  fs::remove_all(dir);
  return 0;
}
