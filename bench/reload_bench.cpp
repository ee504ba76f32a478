// The dashboard's reload (a snapshot listing and the statistics, started together as the page
// starts them) while a long restore holds the repository and a backup has ended during it,
// next to the same reload with nothing else running. The restore's restic stops itself before
// it starts, so that it holds the repository for as long as the bench wants without taking the
// machine's time. Runs alternate, on one local repository. Run from the build directory:
//   bench/reload_bench [FILES] [PAIRS]      (defaults: 2000 small files, 10 pairs)
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_run.h"
#include "backup/repository.h"
#include "backup/repository_gate.h"
#include "bench_support.h"
#include "config/config.h"
#include "memory_secret_store.h"
#include "platform/process.h"
#include "platform/task_runtime.h"

namespace fs = std::filesystem;
using namespace zarvo;
using bench::Spread;
using bench::spread;
using Steady = std::chrono::steady_clock;

namespace {

// Counts down the tasks of one step. Any thread.
class Countdown {
 public:
  void add(int n) {
    std::lock_guard lock(mutex_);
    left_ += n;
  }
  void done(bool ok) {
    std::lock_guard lock(mutex_);
    failed_ = failed_ || !ok;
    --left_;
    changed_.notify_all();
  }
  // False when a task failed.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return left_ == 0; });
    return !failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int left_ = 0;
  bool failed_ = false;
};

// Seconds from the start of the reload to its second answer, or none when one failed.
std::optional<double> reload(AppHandle& app) {
  Countdown answers;
  answers.add(2);
  const auto start = Steady::now();
  // Workers of the task runtime, as the page's commands run.
  app.tasks->spawn([&] { answers.done(query_snapshots(app, config_snapshot(*app.config)).ok()); });
  app.tasks->spawn([&] { answers.done(repository_stats(app, config_snapshot(*app.config)).ok()); });
  if (!answers.wait()) return std::nullopt;
  return std::chrono::duration<double>(Steady::now() - start).count();
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

bool wait_until(const std::function<bool()>& what) {
  for (int i = 0; i < 60'000; ++i) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int file_count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 10;
  const fs::path dir = bench::make_temp_dir("zarvo-bench-reload");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("RESTIC_CACHE_DIR", (dir / "cache").c_str(), 1);
  const fs::path repo = dir / "repo";
  setenv("BENCH_REPO", repo.c_str(), 1);
  setenv("BENCH_DIR", dir.c_str(), 1);
  const fs::path source = dir / "source";
  bench::write_small_files(source, file_count);
  // The repository is local; a restore's restic stops itself, its pid in restore.pid.
  bench::write_local_restic(
      dir, ZARVO_RESTIC_PATH,
      "case \" $* \" in *\" restore \"*) echo $$ > \"$BENCH_DIR/restore.pid\"; "
      "kill -STOP $$;; esac\n");
  bench::run_or_die(std::string("RESTIC_PASSWORD=bench-password ") + ZARVO_RESTIC_PATH + " -q -r " +
                    bench::quoted(repo) + " init");

  AppConfig initial;
  initial.configured = true;
  initial.connection = {"bench.invalid", "bench", 22, "repo"};
  initial.folders = {source.string()};
  bench::EngineParts<platform::PosixProcessLauncher, bench::NoEvents> parts(initial, dir);
  AppHandle& app = parts.app;

  run_backup(app);
  auto listed = query_snapshots(app, initial);
  if (!listed || listed->empty()) {
    std::fprintf(stderr, "the first backup failed\n");
    return 1;
  }
  const auto idle = [&] {
    const RepositoryGateState g = repository_gate_state(initial);
    return g.shared + g.shared_waiting + g.exclusive_waiting == 0 && !g.exclusive && !g.put_off &&
           !g.put_off_running;
  };

  std::vector<double> alone, beside;
  for (int run = 0; run < 2 * pairs; ++run) {
    const bool held = run % 2 == 1;
    std::optional<double> seconds;
    if (!held) {
      seconds = reload(app);
    } else {
      const fs::path target = dir / ("target" + std::to_string(run));
      fs::create_directories(target);
      fs::remove(dir / "restore.pid");
      // Retention keeps the newest snapshot of the hour only.
      auto latest = query_snapshots(app, initial);
      if (!latest || latest->empty()) return 1;
      const std::string snapshot = latest->front().id;
      Countdown restore;
      restore.add(1);
      // A worker of the task runtime, as restore_path runs.
      parts.tasks.spawn([&] {
        restore.done(
            restore_from_snapshot(app, initial, snapshot, std::nullopt, target.string()).ok());
      });
      if (!wait_until([&] { return fs::exists(dir / "restore.pid"); })) return 1;
      const pid_t pid = read_pid(dir / "restore.pid");
      bench::write_small_files(source / ("new" + std::to_string(run)), 10);
      run_backup(app);  // ends with its retention put off
      if (config_snapshot(parts.state).last_status != LastStatus::kOk) return 1;
      seconds = reload(app);
      kill(pid, SIGCONT);
      if (!restore.wait()) {
        std::fprintf(stderr, "the restore failed\n");
        return 1;
      }
      if (!wait_until(idle)) return 1;
      fs::remove_all(target);
    }
    if (!seconds) {
      std::fprintf(stderr, "a reload failed\n");
      return 1;
    }
    (held ? beside : alone).push_back(*seconds);
    std::printf("run %d %s: %.3f s\n", run, held ? "beside a restore" : "alone          ",
                *seconds);
    std::fflush(stdout);
  }
  const Spread a = spread(alone), b = spread(beside);
  std::printf(
      "files=%d pairs=%d\n  reload alone:            min %.3f median %.3f max %.3f s\n"
      "  reload beside a restore: min %.3f median %.3f max %.3f s\n  ratio of medians %.3f\n",
      file_count, pairs, a.min, a.median, a.max, b.min, b.median, b.max, b.median / a.median);
  fs::remove_all(dir);
  return 0;
}
