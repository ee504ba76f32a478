// The task runtime shared by the engine and the shell: detached tasks on worker threads.
// A task may block (waiting for a child process or a dialog) without stalling other tasks:
// the pool starts another worker whenever none is idle, and idle workers retire after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace zarvo::shell {

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  // Runs `task` on a worker thread; nothing waits for it or cancels it.
  virtual void spawn(std::function<void()> task) = 0;
  // Blocks the calling worker for `d` on the monotonic clock.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class ThreadPoolRuntime final : public TaskRuntime {
 public:
  ThreadPoolRuntime();
  ~ThreadPoolRuntime() override;  // waits for running tasks to end
  ThreadPoolRuntime(const ThreadPoolRuntime&) = delete;
  ThreadPoolRuntime& operator=(const ThreadPoolRuntime&) = delete;

  void spawn(std::function<void()> task) override;
  void sleep_for(std::chrono::nanoseconds d) override;

  std::size_t worker_count() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace zarvo::shell
