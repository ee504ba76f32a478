#include "backup/repository_gate.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace zarvo {

namespace {

// The repository that this thread holds alone (RepositoryHold, put-off work), or none.
thread_local const std::string* t_held = nullptr;

// Per repository, as a reader-writer lock without a queue: a shared run waits only while an
// exclusive one is under way, an exclusive one until nothing else is. Entered and left on the
// worker threads that run restic.
class RepositoryGates {
 public:
  void enter(const std::string& repository, RepositoryAccess access) {
    std::unique_lock lock(mutex_);
    Gate& gate = gates_[repository];
    RepositoryGateState& s = gate.state;
    if (access == RepositoryAccess::kExclusive) {
      ++s.exclusive_waiting;
      changed_.wait(lock, [&] { return !s.exclusive && s.shared == 0; });
      --s.exclusive_waiting;
      s.exclusive = true;
    } else {
      ++s.shared_waiting;
      changed_.wait(lock, [&] { return !s.exclusive; });
      --s.shared_waiting;
      ++s.shared;
      if (access == RepositoryAccess::kLong) ++s.long_runs;
    }
  }

  // Waits, without holding any run back, until no run is under way, and takes the repository;
  // gives up at once, or as soon as, a backup or a restore is under way.
  bool enter_exclusive_unless_long(const std::string& repository) {
    std::unique_lock lock(mutex_);
    RepositoryGateState& s = gates_[repository].state;
    ++s.holds_waiting;
    changed_.wait(lock, [&] { return s.long_runs > 0 || (!s.exclusive && s.shared == 0); });
    --s.holds_waiting;
    if (s.long_runs > 0) return false;
    s.exclusive = true;
    return true;
  }

  bool try_enter_exclusive(const std::string& repository) {
    std::lock_guard lock(mutex_);
    const auto it = gates_.try_emplace(repository).first;
    RepositoryGateState& s = it->second.state;
    if (s.exclusive || s.shared > 0) return false;
    s.exclusive = true;
    return true;
  }

  void leave(const std::string& repository, RepositoryAccess access) {
    release(repository, [access](Gate& gate) {
      if (access == RepositoryAccess::kExclusive) {
        gate.state.exclusive = false;
      } else {
        --gate.state.shared;
        if (access == RepositoryAccess::kLong) --gate.state.long_runs;
      }
    });
  }

  void put_off(const std::string& repository, platform::TaskRuntime& tasks,
               std::function<void()> work) {
    release(repository, [&](Gate& gate) {
      if (gate.state.put_off_running) return;
      gate.work = std::move(work);
      gate.tasks = &tasks;
      gate.state.put_off = true;
    });
  }

  RepositoryGateState state(const std::string& repository) {
    std::lock_guard lock(mutex_);
    const auto it = gates_.find(repository);
    return it == gates_.end() ? RepositoryGateState{} : it->second.state;
  }

 private:
  struct Gate {
    RepositoryGateState state;
    std::function<void()> work;  // put off
    platform::TaskRuntime* tasks = nullptr;
  };
  struct Start {
    platform::TaskRuntime* tasks;
    std::function<void()> work;
  };

  // Changes the gate, then starts the put-off work when the change left the repository free.
  template <typename Change>
  void release(const std::string& repository, Change change) {
    std::optional<Start> start;
    {
      std::lock_guard lock(mutex_);
      const auto it = gates_.try_emplace(repository).first;
      Gate& gate = it->second;
      change(gate);
      RepositoryGateState& s = gate.state;
      if (s.put_off && !s.exclusive && s.shared == 0) {
        // Taken here, under the lock, so that no run slips in before the work's worker starts.
        s.put_off = false;
        s.put_off_running = true;
        s.exclusive = true;
        start = Start{gate.tasks, std::move(gate.work)};
        gate.work = nullptr;
      }
      erase_if_idle(it);
    }
    changed_.notify_all();
    if (start) launch(repository, std::move(*start));
  }

  void launch(const std::string& repository, Start start) {
    // The work is copied in: should no worker start, it waits for the next run to end.
    try {
      start.tasks->spawn([this, repository, work = start.work] {
        // A worker of the task runtime, holding the repository for the work.
        t_held = &repository;
        work();
        t_held = nullptr;
        release(repository, [](Gate& gate) {
          gate.state.exclusive = false;
          gate.state.put_off_running = false;
        });
      });
    } catch (const std::exception& e) {
      log::lib()->warn("put-off work on {} waits for the next run: {}", repository, e.what());
      release(repository, [&](Gate& gate) {
        gate.state.exclusive = false;
        gate.state.put_off_running = false;
        gate.state.put_off = true;
        gate.work = std::move(start.work);
        gate.tasks = start.tasks;
      });
    }
  }

  // Called with the lock held.
  void erase_if_idle(std::map<std::string, Gate>::iterator it) {
    const RepositoryGateState& s = it->second.state;
    if (!s.exclusive && s.shared == 0 && s.shared_waiting == 0 && s.exclusive_waiting == 0 &&
        !s.put_off && !s.put_off_running && s.holds_waiting == 0)
      gates_.erase(it);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // std::map: references to an entry stay valid while other entries come and go.
  std::map<std::string, Gate> gates_;
};

// One for the whole program, never destroyed: detached workers may still leave it at exit.
RepositoryGates& gates() {
  static RepositoryGates* const instance = new RepositoryGates;
  return *instance;
}

}  // namespace

std::string repository_address(const AppConfig& config) {
  const Connection& c = config.connection;
  return "sftp:" + c.user + "@" + c.host + ":" + c.path;
}

RepositoryAccess repository_access(const std::vector<std::string>& args) {
  static constexpr std::string_view kExclusive[] = {"forget", "prune", "init", "unlock"};
  static constexpr std::string_view kLong[] = {"backup", "restore"};
  for (const std::string_view sub : kExclusive) {
    if (!args.empty() && args.front() == sub) return RepositoryAccess::kExclusive;
  }
  for (const std::string_view sub : kLong) {
    if (!args.empty() && args.front() == sub) return RepositoryAccess::kLong;
  }
  return RepositoryAccess::kShared;
}

RepositoryGateState repository_gate_state(const AppConfig& config) {
  return gates().state(repository_address(config));
}

GatePass::GatePass(std::string repository, RepositoryAccess access)
    : repository_(std::move(repository)),
      access_(access),
      entered_(t_held == nullptr || *t_held != repository_) {
  if (entered_) gates().enter(repository_, access_);
}

GatePass::~GatePass() {
  if (entered_) gates().leave(repository_, access_);
}

RepositoryHold::RepositoryHold(const AppConfig& config, bool wait_for_short_runs)
    : repository_(repository_address(config)),
      held_(wait_for_short_runs ? gates().enter_exclusive_unless_long(repository_)
                                : gates().try_enter_exclusive(repository_)) {
  if (held_) t_held = &repository_;
}

RepositoryHold::~RepositoryHold() {
  if (!held_) return;
  t_held = nullptr;
  gates().leave(repository_, RepositoryAccess::kExclusive);
}

void put_off_until_free(const AppConfig& config, platform::TaskRuntime& tasks,
                        std::function<void()> work) {
  gates().put_off(repository_address(config), tasks, std::move(work));
}

}  // namespace zarvo
