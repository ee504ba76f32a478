// Small fixtures that keep tests short.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace zarvo::test {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The one factor of every deadline of the tests: ZARVO_TEST_TIMEOUT_SCALE (CTest passes the
// value the build was configured with), or 3 when unset, the margin a loaded machine needs.
// Aborts with a message when the variable is not a positive number.
double timeout_scale();

// `timeout`, a deadline on a quiet machine, times timeout_scale().
std::chrono::milliseconds scaled(std::chrono::milliseconds timeout);

// Polls `predicate` every few milliseconds until it holds or scaled(`timeout`) passes.
bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// `bytes` bytes that no compression or deduplication makes smaller, the same for one seed.
void write_random_file(const std::filesystem::path& path, std::size_t bytes, unsigned seed = 1);

// One running process as /proc shows it.
struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  std::string comm;
};
std::vector<ProcessEntry> list_processes();

// Sets an environment variable for the lifetime of the object (tests run single-threaded
// at that point), restoring the old value afterwards. A null value unsets it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

struct LogRecord {
  std::string level;  // "error", "warning", "info", ...
  std::string target;
  std::string text;
};

// Captures every log record while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogRecord> records() const;
  bool contains(const std::string& level, const std::string& target, const std::string& text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zarvo::test
