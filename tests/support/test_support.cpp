/*
 * Implements the test helpers: a temporary directory, the deadline factor with its polling loop,
 * whole-file reads and writes, environment overrides, a log sink that collects records, seeded
 * random files and a process list read from /proc. Every wait_for deadline passes through scaled,
 * which reads ZARVO_TEST_TIMEOUT_SCALE once per run.
 */
#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/log.h"

namespace zarvo::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-test-XXXXXX").string();
  // mkdtemp fills in the six X in place; without a directory no test can run, so it aborts.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders (left by permission tests) removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adds owner read, write and search to every entry before removal; the loop stops at the first
    // error.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

double timeout_scale() {
  // Read once: every wait of a run uses the same factor.
  static const double scale = [] {
    const char* text = std::getenv("ZARVO_TEST_TIMEOUT_SCALE");
    if (text == nullptr || *text == '\0') return 3.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Rejects trailing text, zero, negatives, NaN (which fails value > 0) and infinity, so "2.5"
    // passes and "2x" aborts.
    if (*end != '\0' || !(value > 0) || !std::isfinite(value)) {
      std::fprintf(stderr, "ZARVO_TEST_TIMEOUT_SCALE must be a positive number, got '%s'\n", text);
      std::abort();
    }
    return value;
  }();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(timeout.count() * timeout_scale())));
}

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline counts a condition that came true during the final sleep,
  // and runs the predicate once even when the deadline has already passed.
  return predicate();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // When the file cannot be opened the result is empty; prepare_user relies on that for a missing
  // password file.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) {
    had_old_ = true;
    old_ = old;
  }
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_old_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    // The same mutex that base_sink holds while it calls sink_it_, so a copy never sees a
    // half-added record.
    std::lock_guard lock(this->mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Records the level as spdlog's text name and the logger name as target.
    records_.push_back({std::string(spdlog::level::to_string_view(msg.level).data(),
                                    spdlog::level::to_string_view(msg.level).size()),
                        std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// Only records logged while the sink is attached are captured.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

bool LogCapture::contains(const std::string& level, const std::string& target,
                          const std::string& text) const {
  for (const auto& r : records())
    if (r.level == level && r.target == target && r.text == text) return true;
  return false;
}

void write_random_file(const std::filesystem::path& path, std::size_t bytes, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string data(bytes, '\0');
  // Each byte keeps the low 8 bits of a 64-bit draw, so one seed always yields the same content.
  for (auto& c : data) c = static_cast<char>(random());
  write_file(path, data);
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // stat: "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    // rfind finds the last ')', since comm itself may hold ')'. close + 4 skips ") S " to the
    // parent id: "42 (a) b) R 7 ..." gives 7.
    const auto close = stat.rfind(')');
    // Skips a process whose stat could not be read, for example one that exited meanwhile.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
      continue;
    out.push_back({std::atoi(name.c_str()), std::atoi(stat.c_str() + close + 4),
                   stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

}  // namespace zarvo::test
