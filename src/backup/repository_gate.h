// The order of the program's own restic runs on each repository. restic refuses an exclusive
// lock while any other lock is there, and a shared one while an exclusive one is, so two runs of
// this program that overlapped that way would each find the other's lock. Shared runs never
// wait for an exclusive run that has yet to start: a long restore or backup must not hold back
// the page's reads by way of a retention waiting behind it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/task_runtime.h"

namespace zarvo {

// The repository address restic is given; the gate's key.
std::string repository_address(const AppConfig& config);

// How a run of `args` takes the repository's lock: forget, prune, init and unlock need the
// repository to themselves; every other subcommand shares it, a backup or a restore for what
// may be hours.
enum class RepositoryAccess { kShared, kLong, kExclusive };
RepositoryAccess repository_access(const std::vector<std::string>& args);

// The program's own restic runs on one repository, as its gate holds them at this moment.
struct RepositoryGateState {
  int shared = 0;             // shared runs under way
  int long_runs = 0;          // of those, backups and restores
  bool exclusive = false;     // an exclusive run, a hold or put-off work under way
  int shared_waiting = 0;     // shared runs waiting for the exclusive one to end
  int exclusive_waiting = 0;  // exclusive runs waiting for the others to end
  bool put_off = false;       // work put off until the repository is free
  bool put_off_running = false;
  int holds_waiting = 0;  // holds waiting for short runs to end
};
RepositoryGateState repository_gate_state(const AppConfig& config);

// One run's passage through its repository's gate, for the life of the object; a run on the
// repository its thread holds (RepositoryHold, put-off work) passes at once. Blocks the calling
// worker: a shared run while an exclusive one is under way, an exclusive run until no other
// is; an exclusive run that waits holds back no shared run that comes after it.
class GatePass {
 public:
  GatePass(std::string repository, RepositoryAccess access);
  ~GatePass();
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

 private:
  std::string repository_;
  RepositoryAccess access_;
  bool entered_;
};

// The configuration's repository for the calling thread alone, taken at once or not at all:
// held() is false when any of the program's runs is under way on it. While held, the calling
// thread's own runs on it pass and every other run of the program waits. One hold per thread
// at a time; it is released on the thread that made it.
class RepositoryHold {
 public:
  // With `wait_for_short_runs`, it waits while only runs other than backups and restores are
  // under way (the page's reads), holding none of them back, and is not held once a backup or
  // a restore is.
  explicit RepositoryHold(const AppConfig& config, bool wait_for_short_runs = false);
  ~RepositoryHold();
  RepositoryHold(const RepositoryHold&) = delete;
  RepositoryHold& operator=(const RepositoryHold&) = delete;

  bool held() const { return held_; }

 private:
  std::string repository_;
  bool held_;
};

// Work that needs the repository alone and found it in use: it runs on a worker of `tasks`,
// holding the repository as a RepositoryHold does, as soon as the program's last run on it
// ends (at once when none is under way any more). One piece of work waits per repository, and
// it must be work that one run does for every request made before it starts, as retention is:
// a later piece replaces the waiting one, and a piece put off while put-off work runs is
// dropped, since nothing of the program changes the repository while that work holds it.
void put_off_until_free(const AppConfig& config, platform::TaskRuntime& tasks,
                        std::function<void()> work);

}  // namespace zarvo
