#include "platform/task_runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace zarvo::platform {

struct ThreadPoolRuntime::Impl {
  explicit Impl(std::chrono::milliseconds idle) : idle_timeout(idle) {}

  const std::chrono::milliseconds idle_timeout;
  mutable std::mutex mutex;
  std::condition_variable work_ready;  // a task was queued, or the pool is closing
  std::condition_variable all_done;    // the last worker ended
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool closing = false;

  // Runs on its own detached worker thread until it has been idle for idle_timeout, or until
  // the pool closes and the queue is empty.
  static void work(std::shared_ptr<Impl> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->queue.empty()) {
        std::function<void()> task = std::move(self->queue.front());
        self->queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // the task's captures die outside the lock
        lock.lock();
        continue;
      }
      if (self->closing) break;
      ++self->idle;
      const bool woken = self->work_ready.wait_for(
          lock, self->idle_timeout, [&] { return !self->queue.empty() || self->closing; });
      --self->idle;
      if (!woken) break;
    }
    --self->workers;
    if (self->workers == 0) self->all_done.notify_all();
  }
};

ThreadPoolRuntime::ThreadPoolRuntime(std::chrono::milliseconds idle_timeout)
    : impl_(std::make_shared<Impl>(idle_timeout)) {}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  std::unique_lock lock(impl_->mutex);
  impl_->closing = true;
  impl_->work_ready.notify_all();
  impl_->all_done.wait(lock, [&] { return impl_->workers == 0 && impl_->queue.empty(); });
}

void ThreadPoolRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(task));
  // Every idle worker that is already woken takes one queued task; start a worker for the rest.
  if (impl_->idle >= impl_->queue.size()) {
    impl_->work_ready.notify_one();
    return;
  }
  // The worker is started under the lock, so that when it cannot be, the task just queued is
  // still the last one and is taken back: the caller learns it will not run, and it never does.
  try {
    std::thread(&Impl::work, impl_).detach();
  } catch (...) {
    impl_->queue.pop_back();
    throw;
  }
  ++impl_->workers;
}

void ThreadPoolRuntime::sleep_for(std::chrono::nanoseconds d) {
  // std::this_thread::sleep_for waits on the steady clock.
  std::this_thread::sleep_for(d);
}

std::size_t ThreadPoolRuntime::worker_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->workers;
}

}  // namespace zarvo::platform
