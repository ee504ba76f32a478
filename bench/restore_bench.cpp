// An in-place restore through the program (restore_from_snapshot: restic into a staging folder,
// then each entry renamed into place) next to `restic restore` of the same snapshot straight
// into place, on one local repository, alternating. Two cases: a folder of FILES small files
// (default 20000) and one file of BIG_MIB MiB (default 2048). Each restore goes over the tree as
// it was backed up, as a user restores over the folder they have.
//   bench/restore_bench [PAIRS] [FILES] [BIG_MIB]
// Prints min, median and max of each side (the program's until its answer, and until what the
// placement replaced is removed, which it does after answering) and of the ratio of the answers
// per pair, and the staging folder's largest size during one restore (the room a restore in
// place needs besides the tree).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/repository.h"
#include "backup/restore_staging.h"
#include "bench_support.h"
#include "config/config.h"
#include "memory_secret_store.h"
#include "platform/process.h"
#include "platform/task_runtime.h"

namespace fs = std::filesystem;
using namespace zarvo;
using bench::Spread;
using bench::spread;

namespace {

void print(const char* what, const Spread& s, const char* unit) {
  std::printf("  %-22s min %8.3f  median %8.3f  max %8.3f %s\n", what, s.min, s.median, s.max,
              unit);
}

// Bytes in staging folders right below `dir`.
std::uintmax_t staged_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(kStagingPrefix, 0) != 0) continue;
    for (fs::recursive_directory_iterator it(e.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0)
        total += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int file_count = argc > 2 ? std::atoi(argv[2]) : 20000;
  const long big_mib = argc > 3 ? std::atol(argv[3]) : 2048;
  const fs::path dir = bench::make_temp_dir("zarvo-bench-restore");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("RESTIC_CACHE_DIR", (dir / "cache").c_str(), 1);
  const fs::path repo = dir / "repo";
  setenv("BENCH_REPO", repo.c_str(), 1);
  bench::write_local_restic(dir, ZARVO_RESTIC_PATH);
  const std::string restic = std::string("RESTIC_PASSWORD=bench-password ") + ZARVO_RESTIC_PATH +
                             " -q -r " + bench::quoted(repo);
  bench::run_or_die(restic + " init");

  struct Case {
    std::string name;
    fs::path entry;
  };
  const std::vector<Case> cases = {
      {std::to_string(file_count) + " files", dir / "home" / "documents"},
      {std::to_string(big_mib) + " MiB file", dir / "home" / "video" / "big.bin"},
  };
  bench::write_small_files(cases[0].entry, file_count);
  fs::create_directories(cases[1].entry.parent_path());
  bench::run_or_die("head -c " + std::to_string(big_mib) + "M /dev/urandom > " +
                    bench::quoted(cases[1].entry));
  bench::run_or_die(restic + " backup " + bench::quoted(dir / "home") + " > /dev/null");

  AppConfig config;
  config.configured = true;
  config.connection = {"bench.invalid", "bench", 22, "repo"};
  bench::EngineParts<platform::PosixProcessLauncher, bench::NoEvents> parts(config, dir);
  AppHandle& app = parts.app;

  platform::Command direct;
  direct.program = ZARVO_RESTIC_PATH;
  direct.env = {{"RESTIC_REPOSITORY", repo.string()}, {"RESTIC_PASSWORD", "bench-password"}};

  for (const Case& c : cases) {
    std::vector<double> program, cleared, alone, ratio;
    for (int i = 0; i < pairs; ++i) {
      direct.args = {"restore", "latest", "--target", "/", "--include", c.entry.string()};
      const double a = bench::seconds_of([&] {
        if (bench::run_direct(direct) != 0) std::exit(1);
      });
      const auto start = std::chrono::steady_clock::now();
      const double p = bench::seconds_of([&] {
        const Status s = restore_from_snapshot(app, config, "latest", c.entry.string(), "/");
        if (!s) {
          std::fprintf(stderr, "restore failed: %s\n", s.error().c_str());
          std::exit(1);
        }
      });
      // What the placement replaced is removed after the answer; the next run starts once it
      // is gone, so that no run pays for another's.
      while (staged_bytes("/") + staged_bytes(dir / "home") > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cleared.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      alone.push_back(a);
      program.push_back(p);
      ratio.push_back(p / a);
    }
    // The staging folder's largest size, sampled during one more restore.
    std::atomic<bool> done{false};
    std::uintmax_t peak = 0;
    std::thread watch([&] {
      while (!done) {
        // Run as root, the staging folder is in the root folder; as a user, in the home.
        peak = std::max(peak, staged_bytes("/") + staged_bytes(dir / "home"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    (void)restore_from_snapshot(app, config, "latest", c.entry.string(), "/");
    done = true;
    watch.join();

    std::printf("%s, in place, %d alternating pairs:\n", c.name.c_str(), pairs);
    print("restic restore", spread(alone), "s");
    print("the program's restore", spread(program), "s");
    print("  and its clean-up", spread(cleared), "s");
    print("ratio per pair", spread(ratio), "x");
    std::printf("  staging folder at its largest: %.1f MiB\n",
                static_cast<double>(peak) / (1024.0 * 1024.0));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
