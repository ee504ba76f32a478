// The task runtime shared by the engine and the shell: detached tasks on worker threads.
// A task may block (waiting for a child process or a dialog) without stalling other tasks:
// the pool starts another worker whenever none is idle, and idle workers retire after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zarvo::platform {

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  // Runs `task` on a worker thread; nothing waits for it or cancels it. Throws when no worker
  // can be started; the task then never runs.
  virtual void spawn(std::function<void()> task) = 0;
  // Blocks the calling worker for `d` on the monotonic clock.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class ThreadPoolRuntime final : public TaskRuntime {
 public:
  // A worker with nothing to do for `idle_timeout` ends.
  explicit ThreadPoolRuntime(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Waits until every task spawned so far, queued or running, has ended; a task that never
  // ends (the scheduler loop) makes it wait for ever, so the program exits without it.
  ~ThreadPoolRuntime() override;
  ThreadPoolRuntime(const ThreadPoolRuntime&) = delete;
  ThreadPoolRuntime& operator=(const ThreadPoolRuntime&) = delete;

  void spawn(std::function<void()> task) override;
  void sleep_for(std::chrono::nanoseconds d) override;

  // Live worker threads, busy or idle.
  std::size_t worker_count() const;

 private:
  struct Impl;
  // Shared with the workers, which may still be unwinding after the destructor has returned.
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarvo::platform
