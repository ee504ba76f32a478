// What the benches share: a fixed program location (restic beside a chosen executable) and a
// wall-clock timer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

}  // namespace zarvo::bench
