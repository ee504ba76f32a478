#include "platform/task_runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;

// Every task blocks until all of them have started: only a pool that runs them side by side
// lets them all through.
TEST(ThreadPoolRuntime, BlockedTasksDoNotStallEachOther) {
  constexpr int kTasks = 12;
  ThreadPoolRuntime runtime;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::atomic<int> released{0};
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      if (all_started.wait_for(lock, test::scaled(10s), [&] { return started == kTasks; }))
        ++released;
    });
  }
  ASSERT_TRUE(test::wait_for([&] { return released == kTasks; }));
  EXPECT_GE(runtime.worker_count(), static_cast<std::size_t>(kTasks));
}

TEST(ThreadPoolRuntime, ReusesIdleWorkersAndRetiresThem) {
  ThreadPoolRuntime runtime(50ms);
  std::atomic<int> done{0};
  for (int i = 1; i <= 20; ++i) {
    runtime.spawn([&] { ++done; });
    ASSERT_TRUE(test::wait_for([&] { return done == i; }));
  }
  // One task at a time needs one worker, and at most one more while the first is between its
  // task's end and its wait.
  EXPECT_LE(runtime.worker_count(), 2u);
  EXPECT_TRUE(test::wait_for([&] { return runtime.worker_count() == 0; }));

  runtime.spawn([&] { ++done; });  // a retired pool starts again
  EXPECT_TRUE(test::wait_for([&] { return done == 21; }));
}

TEST(ThreadPoolRuntime, DestructorWaitsForQueuedAndRunningTasks) {
  std::atomic<int> done{0};
  {
    ThreadPoolRuntime runtime;
    for (int i = 0; i < 50; ++i) {
      runtime.spawn([&] {
        runtime.sleep_for(1ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace zarvo::platform
