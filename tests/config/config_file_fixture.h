// The fixture of the configuration file's tests: a configuration home of its own and a known
// home directory for each test.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "test_support.h"

namespace zarvo::test {

namespace fs = std::filesystem;

inline std::string fixture(const std::string& name) {
  return test::read_file(fs::path(ZARVO_FIXTURES_DIR) / "config" / name);
}

inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every test runs with its own configuration home and a known home directory.
class ConfigFile : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", tmp.path().c_str()};
  test::ScopedEnv home{"HOME", "/home/tester"};
  fs::path dir = tmp.path() / "zarvo-backup";
  fs::path file = dir / "config.json";

  void SetUp() override { fs::create_directories(dir); }

  static AppConfig sample() {
    AppConfig c = default_config();
    c.configured = true;
    c.connection = {"h.example", "u1", 23, "/srv/repo"};
    c.schedule = Schedule::kHourly;
    return c;
  }

  bool config_warning_logged(const test::LogCapture& log) const {
    for (const auto& r : log.records())
      if (r.target == "zarvo_backup_lib::config") return true;
    return false;
  }
};

}  // namespace zarvo::test
