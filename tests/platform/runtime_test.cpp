#include "platform/task_runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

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

// Lowers the address-space limit to a little above what the process maps now, so that no
// thread stack fits; restores it when it ends.
class NoRoomForThreads {
 public:
  NoRoomForThreads() {
    getrlimit(RLIMIT_AS, &saved_);
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit low = saved_;
    low.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1u << 20);
    EXPECT_EQ(setrlimit(RLIMIT_AS, &low), 0);
  }
  ~NoRoomForThreads() { setrlimit(RLIMIT_AS, &saved_); }

 private:
  rlimit saved_{};
};

// Exit code of the check below: 0 when the refused task never ran and no worker was lost.
int refused_task_outcome() {
  // Left undestroyed when the check fails: its destructor would wait for the lost worker.
  auto* runtime = new ThreadPoolRuntime;
  std::atomic<bool> refused_ran{false};
  std::atomic<bool> later_ran{false};
  bool threw = false;
  {
    NoRoomForThreads cap;
    try {
      runtime->spawn([&] { refused_ran = true; });
    } catch (const std::system_error&) {
      threw = true;
    }
  }
  if (!threw) return 2;  // the cap did not keep the worker from starting: no check
  runtime->spawn([&] { later_ran = true; });
  if (!test::wait_for([&] { return later_ran.load(); })) return 3;
  if (refused_ran) return 4;  // the caller was told it could not be started
  if (runtime->worker_count() != 1) return 5;
  delete runtime;
  return 0;
}

TEST(ThreadPoolRuntime, TaskWhoseWorkerCannotStartNeverRuns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
  // A fresh process: threads that ended earlier leave their stacks cached for reuse, which
  // the address-space cap would not stop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(refused_task_outcome()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarvo::platform
