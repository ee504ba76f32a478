// Where the time of a list_dir of a large folder goes, inside the program, without the page.
//   bench/commands_bench [WORKDIR] [CHILDREN] [RUNS]
// WORKDIR (default ./commands-bench) keeps a folder of CHILDREN (default 100000) small files,
// a local restic repository with one snapshot of it, and restic's saved `ls --json` output of
// that folder; a second run reuses them. Each run, the kinds below alternate; min, median and
// max of RUNS (default 7) are printed:
//   restic   the real `restic ls latest --json FOLDER`, output to a file
//   replay   the runner over the saved output, replayed by a stand-in restic (cat), each line
//            handed over and dropped: process start, pipe and the hand-over between threads
//   driver   list_directory_json over the replay: the above plus parse, filter, the records
//            written as JSON text and the sort
//   parse    read_ls_line of every saved line in process: parse and filter alone
//   sort     the parsed entries ordered as the driver orders them (each name lower-cased
//            once, then a stable sort), in process
//   body     the list_dir command body over the replay: the driver and the command's own
//            steps
// bench/commands_bench.py measures the same folder through the real page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/repository.h"
#include "backup/restic.h"
#include "bench_support.h"
#include "config/config.h"
#include "lib/commands/snapshot_commands.h"
#include "memory_secret_store.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace zarvo;
using zarvo::bench::FixedLocation;
using zarvo::bench::quoted;
using zarvo::bench::run_or_die;
using zarvo::bench::seconds_of;
using Steady = std::chrono::steady_clock;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : "commands-bench");
  const int children = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  const fs::path repo = work / "repo";
  const fs::path folder = work / "data" / "wide";
  const fs::path saved = work / "ls.jsonl";
  const std::string env = "RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=" + quoted(work / "cache") +
                          " RESTIC_REPOSITORY=" + quoted(repo) + " ";

  if (!fs::exists(work / "done")) {
    fs::remove_all(work);
    fs::create_directories(folder);
    std::printf("creating %d files in one folder and backing them up (once)...\n", children);
    for (int i = 0; i < children; ++i)
      std::ofstream(folder / ("Entry_" + std::to_string(i) + ".txt")) << i << '\n';
    run_or_die(env + "restic init -q");
    run_or_die(env + "restic backup -q " + quoted(folder));
    run_or_die(env + "restic ls latest --json " + quoted(folder) + " > " + quoted(saved));
    std::ofstream(work / "done") << children << '\n';
  }

  // The stand-in restic: prints the saved output and nothing else.
  const fs::path scenario = bench::write_replaying_restic(work, saved);

  ConfigState state(default_config());
  test::MemorySecretStore secrets;
  secrets.put(kAccountRestic, "bench");
  platform::PosixProcessLauncher launcher;
  FixedLocation location(scenario / "zarvo-backup");
  lib::App app;
  app.engine.config = &state;
  app.engine.secrets = &secrets;
  app.engine.processes = &launcher;
  app.engine.program = &location;
  const AppConfig config = config_snapshot(state);

  std::vector<std::string> lines;
  {
    std::ifstream in(saved);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  }
  const std::string directory = folder.string();
  std::map<std::string, std::vector<double>> times;
  std::size_t entries = 0, reply_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    times["restic"].push_back(seconds_of(
        [&] { run_or_die(env + "restic ls latest --json " + quoted(folder) + " > /dev/null"); }));
    times["replay"].push_back(seconds_of([&] {
      ResticReaders readers;
      readers.on_stdout_line = [](std::string_view) {};
      readers.on_stderr = [](std::string_view) {};
      readers.on_retry = [] {};
      auto out =
          run_restic_with(app.engine, config, {"ls", "latest", "--json", directory}, readers);
      check(out.ok() && *out == 0, "replay");
    }));
    std::string listing;
    times["driver"].push_back(seconds_of([&] {
      auto list = list_directory_json(app.engine, config, "latest", directory);
      check(list.ok(), "list_directory_json");
      listing = std::move(*list);
    }));
    entries = nlohmann::json::parse(listing).size();
    std::vector<NodeEntry> parsed;
    times["parse"].push_back(seconds_of([&] {
      for (const std::string& l : lines)
        if (auto e = read_ls_line(l, directory)) parsed.push_back(std::move(*e));
    }));
    check(parsed.size() == entries, "parse");
    times["sort"].push_back(seconds_of([&] {
      std::vector<std::string> keys;
      keys.reserve(parsed.size());
      for (const NodeEntry& e : parsed) keys.push_back(sort_key(e.name));
      std::vector<std::size_t> order(parsed.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool a_dir = parsed[a].kind == "dir";
        if (a_dir != (parsed[b].kind == "dir")) return a_dir;
        return keys[a] < keys[b];
      });
    }));
    times["body"].push_back(seconds_of([&] {
      auto answer = lib::commands::list_dir(app, "latest", directory);
      check(answer.ok(), "list_dir");
      reply_bytes = answer->text.size();
    }));
  }

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("folder of %d children: %zu ls lines, %zu entries, reply %zu bytes, %d runs\n",
              children, lines.size(), entries, reply_bytes, runs);
  std::printf("%-8s %9s %9s %9s   (seconds)\n", "", "min", "median", "max");
  for (const char* kind : {"restic", "replay", "driver", "parse", "sort", "body"}) {
    const auto& v = times[kind];
    std::printf("%-8s %9.4f %9.4f %9.4f\n", kind, *std::min_element(v.begin(), v.end()), median(v),
                *std::max_element(v.begin(), v.end()));
  }
  // The minimums: the machine is shared, and noise only ever adds.
  auto least = [&](const char* kind) {
    return *std::min_element(times[kind].begin(), times[kind].end());
  };
  std::printf(
      "minimums: restic %.3f; hand-over and pipe %.3f, parse+filter %.3f, sort %.3f, "
      "the driver beyond the replay %.3f; body / restic = %.3f\n",
      least("restic"), least("replay"), least("parse"), least("sort"),
      least("driver") - least("replay"), least("body") / least("restic"));
  return 0;
}
