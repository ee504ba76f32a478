// What the benches share: a fixed program location (restic beside a chosen executable), a
// wall-clock timer, shell commands that must succeed, and a stand-in restic that replays saved
// output.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "backup/restic.h"

namespace zarvo::bench {

class FixedLocation final : public ProgramLocation {
 public:
  explicit FixedLocation(std::filesystem::path exe) : exe_(std::move(exe)) {}
  Result<std::filesystem::path> executable() override { return exe_; }

 private:
  std::filesystem::path exe_;
};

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

// A path as one word of a shell command (the benches' own folders hold no quote).
inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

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

}  // namespace zarvo::bench
