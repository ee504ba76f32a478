// Measures list_directory_json on the root of a snapshot of FILES small files (default 200000), and
// on a folder of WIDE direct children (default 100000) through real restic.
//   bench/list_dir_bench [WORKDIR] [FILES] [RUNS] [WIDE]
// WORKDIR (default ./list-dir-bench) keeps the files, a local restic repository holding one
// snapshot of them, and restic's saved `ls --json` output; a second run reuses them.
// Prints, best of RUNS (default 5), each kind of run alternating with the others:
//   (a) the real `restic ls latest --json` of that repository,
//   (b) list_directory_json over the saved output replayed by a stand-in restic that only runs
//       cat, next to the same replay through the runner with lines dropped; the difference
//       is what reading, filtering and sorting add,
//   (c) a plain nlohmann parse of every saved line, in process,
// and the peak RSS after (b) and at the end. Then, alternating RUNS times (at least 5):
//   (d) `restic ls latest --json /wide` run directly, its output read from a pipe by cat,
//   (e) list_directory_json of /wide through the runner and the real restic,
// with min, median and max of each and of their ratio per pair.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/repository.h"
#include "backup/restic.h"
#include "bench_support.h"
#include "config/config.h"
#include "memory_secret_store.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace zarvo;
using zarvo::bench::FixedLocation;
using zarvo::bench::quoted;
using zarvo::bench::run_or_die;
using zarvo::bench::seconds_of;
using zarvo::bench::Spread;
using zarvo::bench::spread;
using Steady = std::chrono::steady_clock;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// FILES files of a few bytes in a tree of 200-file folders, three levels deep.
void make_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("project-" + std::to_string(i / 20000)) /
                         ("module-" + std::to_string(i / 2000)) /
                         ("part-" + std::to_string(i / 200));
    if (i % 200 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("File_" + std::to_string(i) + ".txt")) << i << '\n';
  }
}

void print_spread(const char* what, const Spread& s, const char* unit) {
  std::printf("%s min %8.3f  median %8.3f  max %8.3f %s\n", what, s.min, s.median, s.max, unit);
}

// A folder of `children` empty files, backed up once into its own local repository; then
// list_directory_json of it through the real restic against restic alone.
void wide_folder(const fs::path& work, int children, int runs, AppHandle app, AppConfig config,
                 const fs::path& scenario) {
  const fs::path wide = work / "wide";
  const fs::path repo = wide / "repo";
  const std::string env = "RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=" + quoted(wide / "cache") +
                          " RESTIC_REPOSITORY=" + quoted(repo) + " ";
  if (!fs::exists(wide / "done")) {
    fs::remove_all(wide);
    fs::create_directories(wide / "data" / "wide");
    std::printf("creating a folder of %d files and backing it up (once)...\n", children);
    for (int i = 0; i < children; ++i)
      std::ofstream(wide / "data" / "wide" / ("Entry_" + std::to_string(i) + ".dat"));
    run_or_die("cd " + quoted(wide / "data") + " && " + env + "restic init -q && " + env +
               "restic backup -q wide");
    std::ofstream(wide / "done") << children << '\n';
  }
  // The program's restic: the real one, told to use the local repository (the sftp options
  // in front of the subcommand mean nothing to it).
  {
    std::ofstream script(scenario / "restic");
    script << "#!/bin/sh\nexport RESTIC_REPOSITORY=" << quoted(repo)
           << " RESTIC_CACHE_DIR=" << quoted(wide / "cache") << "\nexec restic \"$@\"\n";
  }
  // Into a pipe that is read to the end, as the program reads it: restic writes each line on
  // its own, and a pipe costs it more than /dev/null does.
  const std::string direct =
      "bash -o pipefail -c \"" + env + "restic ls latest --json /wide | cat > /dev/null\"";
  run_or_die(direct);  // warms the cache
  std::vector<double> alone, ours, ratio;
  std::size_t entries = 0;
  for (int r = 0; r < std::max(runs, 5); ++r) {
    const double a = seconds_of([&] { run_or_die(direct); });
    std::string listing;
    const double b = seconds_of([&] {
      auto list = list_directory_json(app, config, "latest", "/wide");
      if (!list) {
        std::fprintf(stderr, "list_directory_json: %s\n", list.error().c_str());
        std::exit(1);
      }
      listing = std::move(*list);
    });
    entries = nlohmann::json::parse(listing).size();
    alone.push_back(a);
    ours.push_back(b);
    ratio.push_back(b / a);
  }
  if (entries != static_cast<std::size_t>(children)) {
    std::fprintf(stderr, "listed %zu entries, expected %d\n", entries, children);
    std::exit(3);
  }
  std::printf("folder of %d direct children, %zu runs each, alternating:\n", children,
              alone.size());
  print_spread("(d) restic ls --json alone:      ", spread(alone), "s");
  print_spread("(e) list_directory_json, restic: ", spread(ours), "s");
  print_spread("    (e) / (d) per pair:          ", spread(ratio), "");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : "list-dir-bench");
  const int files = argc > 2 ? std::atoi(argv[2]) : 200000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const int wide = argc > 4 ? std::atoi(argv[4]) : 100000;
  const fs::path repo = work / "repo";
  const fs::path saved = work / "ls.jsonl";
  const std::string env = "RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=" + quoted(work / "cache") +
                          " RESTIC_REPOSITORY=" + quoted(repo) + " ";

  if (!fs::exists(work / "done")) {
    fs::remove_all(work);
    fs::create_directories(work);
    std::printf("creating %d files and backing them up (once)...\n", files);
    make_tree(work / "data", files);
    run_or_die(env + "restic init -q");
    run_or_die(env + "restic backup -q " + quoted(work / "data"));
    std::ofstream(work / "done") << files << '\n';
  }

  // The stand-in restic: prints the saved output and nothing else.
  const fs::path scenario = bench::write_replaying_restic(work, saved);

  ConfigState state(default_config());
  test::MemorySecretStore secrets;
  secrets.put(kAccountRestic, "bench");
  platform::PosixProcessLauncher launcher;
  FixedLocation location(scenario / "zarvo-backup");
  AppHandle app;
  app.config = &state;
  app.secrets = &secrets;
  app.processes = &launcher;
  app.program = &location;
  AppConfig config = default_config();
  config.connection = {"localhost", "bench", 22, "/unused"};

  double best_restic = 1e9, best_list = 1e9, best_cat = 1e9;
  std::size_t answered = 0;
  std::size_t lines = 0;
  for (int r = 0; r < runs; ++r) {
    best_restic = std::min(best_restic, seconds_of([&] {
                             run_or_die(env + "restic ls latest --json > " + quoted(saved));
                           }));
    best_cat =
        std::min(best_cat, seconds_of([&] {
                   std::size_t n = 0;
                   const ResticReaders readers{[&](std::string_view) { ++n; },
                                               [](std::string_view) {}, [] {}};
                   auto out = run_restic_with(app, config, {"ls", "latest", "--json"}, readers);
                   if (!out || **out != 0) std::exit(1);
                   lines = n;
                 }));
    std::string listing;
    best_list = std::min(best_list, seconds_of([&] {
                           auto list = list_directory_json(app, config, "latest", "/");
                           if (!list) std::exit(1);
                           listing = std::move(*list);
                         }));
    answered = nlohmann::json::parse(listing).size();
  }
  const long rss_after_list = peak_rss_kib();

  // (c) in process: every line through nlohmann, and the quick reading for comparison.
  std::vector<std::string> all;
  {
    std::ifstream in(saved);
    for (std::string line; std::getline(in, line);) all.push_back(std::move(line));
  }
  double best_naive = 1e9, best_quick = 1e9;
  std::size_t objects = 0;
  for (int r = 0; r < runs; ++r) {
    best_naive = std::min(best_naive, seconds_of([&] {
                            objects = 0;
                            for (const std::string& l : all)
                              objects += nlohmann::json::parse(l, nullptr, false).is_object();
                          }));
    best_quick = std::min(best_quick, seconds_of([&] {
                            std::size_t kept = 0;
                            for (const std::string& l : all)
                              kept += read_ls_line(l, "/").has_value();
                            if (kept != answered) std::exit(2);
                          }));
  }

  const double ours = best_list - best_cat;
  std::printf("snapshot of %d files: %zu ls lines, %zu entries in the root\n", files, lines,
              answered);
  std::printf("(a) restic ls latest --json (real):       %8.3f s\n", best_restic);
  std::printf("(b) list_directory_json over replayed output:  %8.3f s\n", best_list);
  std::printf("    runner + cat replay, lines dropped:   %8.3f s\n", best_cat);
  std::printf("    reading, filtering, sorting:          %8.3f s = %.2f %% of (a)\n", ours,
              100.0 * ours / best_restic);
  std::printf("    same, in process (no replay):         %8.3f s = %.2f %% of (a)\n", best_quick,
              100.0 * best_quick / best_restic);
  std::printf("(c) nlohmann parse of every line:         %8.3f s = %.2f %% of (a) (%zu objects)\n",
              best_naive, 100.0 * best_naive / best_restic, objects);
  std::printf("peak RSS after (b): %ld KiB; at the end (all lines held for (c)): %ld KiB\n",
              rss_after_list, peak_rss_kib());

  wide_folder(work, wide, runs, app, config, scenario);
  return 0;
}
