#include "stand_in_shell.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "test_support.h"

namespace zarvo::test {

void PlayedDialogs::pick_folder(std::string title,
                                std::function<void(std::optional<std::string>)> done) {
  std::lock_guard lock(mutex_);
  titles_.push_back(std::move(title));
  pending_.push_back(std::move(done));
  // Wakes wait_for_choosers, whose predicate then rechecks the number of titles.
  changed_.notify_all();
}

bool PlayedDialogs::wait_for_choosers(std::size_t n) {
  std::unique_lock lock(mutex_);
  // The ten seconds go through test::scaled. Titles are never removed, so choosers that were
  // already answered still count toward n.
  return changed_.wait_for(lock, test::scaled(std::chrono::seconds(10)),
                           [&] { return titles_.size() >= n; });
}

std::vector<std::string> PlayedDialogs::titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

std::function<void(std::optional<std::string>)> PlayedDialogs::take_oldest() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) std::abort();  // the test answers a chooser that was never asked for
  auto done = std::move(pending_.front());
  pending_.erase(pending_.begin());
  return done;
}

void PlayedDialogs::answer(std::optional<std::string> path) { take_oldest()(std::move(path)); }

// The callback leaves the queue and is destroyed without ever being called.
void PlayedDialogs::drop() { take_oldest() = nullptr; }

Status CountingAutostart::enable() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so an enable that fails still counts.
  ++enables_;
  if (failure) return make_error(*failure);
  enabled = true;
  return {};
}

Status CountingAutostart::disable() {
  std::lock_guard lock(mutex_);
  if (failure) return make_error(*failure);
  enabled = false;
  return {};
}

Result<bool> CountingAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  if (failure) return make_error(*failure);
  return enabled;
}

int CountingAutostart::enables() const {
  std::lock_guard lock(mutex_);
  return enables_;
}

void SwitchableTasks::spawn(std::function<void()> task) {
  if (refuse) throw std::runtime_error("Resource temporarily unavailable");
  real_.spawn(std::move(task));
}

Status StandInShell::open_path(const std::string& path) {
  opened.push_back(path);
  if (open_failure) return make_error(*open_failure);
  return {};
}

}  // namespace zarvo::test
