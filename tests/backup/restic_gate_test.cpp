// The program's own restic runs on one repository never meet on its lock: a run that needs the
// repository to itself waits for the shared ones under way, and shared ones wait only while it
// runs, never while it waits; work that finds the repository in use is put off until it is
// free. The fake restic notes when each run starts and ends, and holds every run until the test
// lets them go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_run.h"
#include "backup/repository.h"
#include "backup/repository_gate.h"
#include "backup/restic.h"
#include "config/secrets.h"
#include "engine_fixture.h"
#include "test_support.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// Each run writes "start SUB N" (N: how many runs were under way then) and "end SUB" to
// order.log, and stays until the file "go" or "go.SUB" exists.
constexpr std::string_view kHeldRun = R"(log="$dir/order.log"
running=("$dir"/running.*)
echo "start $sub ${#running[@]}" >> "$log"
: > "$dir/running.$$"
until [ -e "$dir/go" ] || [ -e "$dir/go.$sub" ] || [ "$SECONDS" -gt 300 ]; do sleep 0.01; done
rm -f "$dir/running.$$"
echo "end $sub" >> "$log"
[ "$sub" = snapshots ] && echo '[]'
exit 0
)";

class ResticGateTest : public ::testing::Test, public test::EngineFixture {
 protected:
  ResticGateTest() : config_(sample_config()), app_(handle()) {
    secrets.put(kAccountRestic, "repo-pw");
    for (const char* sub : {"snapshots", "stats", "forget"}) set_script(sub, kHeldRun);
  }
  ~ResticGateTest() override {
    release();
    for (std::thread& t : runs_) t.join();
  }

  void start(std::function<void()> run) { runs_.emplace_back(std::move(run)); }
  void release() { test::write_file(scenario() / "go", ""); }
  void release(std::string_view sub) {
    test::write_file(scenario() / ("go." + std::string(sub)), "");
  }
  void finish() {
    release();
    for (std::thread& t : runs_) t.join();
    runs_.clear();
  }

  std::vector<std::string> order() const {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(scenario() / "order.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool logged(std::string_view line) const {
    for (const std::string& l : order())
      if (l == line) return true;
    return false;
  }
  bool wait(const std::function<bool()>& what) {
    return test::wait_for(what, std::chrono::seconds(30));
  }
  RepositoryGateState gate() const { return repository_gate_state(config_); }
  // Nothing under way, held back or put off any more.
  bool idle() const {
    const RepositoryGateState g = gate();
    return g.shared + g.shared_waiting + g.exclusive_waiting == 0 && !g.exclusive && !g.put_off &&
           !g.put_off_running;
  }

  AppConfig config_;
  AppHandle app_;
  // What the runs answer; members, so that they outlive the threads even when a test stops
  // early.
  Result<std::vector<SnapshotInfo>> listing_ = make_error("not run");
  Status retention_ = make_error("not run");
  Result<RepoStats> stats_ = make_error("not run");
  std::vector<std::thread> runs_;
};

// A retention waiting behind a long run must not hold the page's reads back for as long.
TEST_F(ResticGateTest, AnExclusiveRunWaitsForSharedOnesWithoutHoldingLaterOnesBack) {
  Result<std::vector<SnapshotInfo>> second = make_error("not run"), third = make_error("not run");
  start([&] { listing_ = query_snapshots(app_, config_); });
  ASSERT_TRUE(wait([&] { return logged("start snapshots 0"); }));
  start([&] { retention_ = apply_retention(app_, config_); });
  ASSERT_TRUE(wait([&] { return gate().exclusive_waiting == 1 || logged("start forget 1"); }));
  start([&] { second = query_snapshots(app_, config_); });
  EXPECT_TRUE(wait([&] { return logged("start snapshots 1"); })) << "held back by the waiting run";
  release("snapshots");
  ASSERT_TRUE(wait([&] { return logged("start forget 0"); }));
  // While the exclusive run is under way, shared ones wait for it.
  start([&] { third = query_snapshots(app_, config_); });
  ASSERT_TRUE(wait([&] { return gate().shared_waiting == 1 || order().size() > 6; }));
  finish();

  EXPECT_EQ(order(), (std::vector<std::string>{
                         "start snapshots 0", "start snapshots 1", "end snapshots", "end snapshots",
                         "start forget 0", "end forget", "start snapshots 0", "end snapshots"}));
  for (const auto* listing : {&listing_, &second, &third})
    EXPECT_TRUE(listing->ok()) << listing->error();
  EXPECT_TRUE(retention_.ok()) << retention_.error();
  EXPECT_TRUE(idle());
}

TEST_F(ResticGateTest, AHoldIsTakenAtOnceOrNotAtAll) {
  {
    const RepositoryHold hold(config_);
    EXPECT_TRUE(hold.held());
    EXPECT_TRUE(gate().exclusive);
    // The holder's own runs pass; another thread's wait.
    release();
    EXPECT_TRUE(query_snapshots(app_, config_).ok());
    start([&] { listing_ = query_snapshots(app_, config_); });
    EXPECT_TRUE(wait([&] { return gate().shared_waiting == 1 || order().size() > 2; }));
    EXPECT_EQ(order().size(), 2u);
  }
  finish();
  EXPECT_EQ(order().size(), 4u);
  EXPECT_TRUE(idle());

  std::filesystem::remove(scenario() / "go");
  std::filesystem::remove(scenario() / "order.log");
  start([&] { listing_ = query_snapshots(app_, config_); });
  ASSERT_TRUE(wait([&] { return logged("start snapshots 0"); }));
  {
    const RepositoryHold hold(config_);
    EXPECT_FALSE(hold.held());
    const RepositoryGateState busy = gate();
    EXPECT_EQ(busy.shared, 1);
    EXPECT_FALSE(busy.exclusive);
    EXPECT_EQ(busy.exclusive_waiting, 0);
  }
  finish();
  EXPECT_TRUE(idle());
}

// Put-off work runs once the last run ends, on a worker that holds the repository; a later
// piece replaces a waiting one, and one put off while put-off work runs is dropped.
TEST_F(ResticGateTest, PutOffWorkRunsOnAWorkerOnceTheLastRunEnds) {
  std::atomic<int> first{0}, second{0}, during{0};
  std::atomic<bool> held_while_working{false}, own_run_passed{false};
  std::thread::id worker;
  start([&] { listing_ = query_snapshots(app_, config_); });
  ASSERT_TRUE(wait([&] { return logged("start snapshots 0"); }));
  put_off_until_free(config_, tasks, [&] { ++first; });
  put_off_until_free(config_, tasks, [&] {
    ++second;
    worker = std::this_thread::get_id();
    held_while_working = gate().exclusive;
    own_run_passed = query_snapshots(app_, config_).ok();
    put_off_until_free(config_, tasks, [&] { ++during; });
  });
  EXPECT_TRUE(gate().put_off);
  // A listing that comes now goes at once, beside the first.
  start([&] { stats_ = repository_stats(app_, config_); });
  EXPECT_TRUE(wait([&] { return logged("start stats 1"); }));
  EXPECT_EQ(first + second, 0);
  finish();
  ASSERT_TRUE(wait([&] { return idle(); }));

  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(during, 0);
  EXPECT_TRUE(held_while_working);
  EXPECT_TRUE(own_run_passed);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_TRUE(listing_.ok()) << listing_.error();
  EXPECT_TRUE(stats_.ok()) << stats_.error();

  // With nothing under way the work runs at once.
  put_off_until_free(config_, tasks, [&] { ++first; });
  EXPECT_TRUE(wait([&] { return first == 1 && idle(); }));
}

TEST_F(ResticGateTest, SharedRunsAndRunsOnAnotherRepositoryGoAtOnce) {
  AppConfig elsewhere = config_;
  elsewhere.connection.path = "other-backup";
  start([&] { (void)query_snapshots(app_, config_); });
  start([&] { (void)repository_stats(app_, config_); });
  start([&] { (void)apply_retention(app_, elsewhere); });
  std::size_t started = 0;
  const bool together = wait([&] { return (started = order().size()) == 3; });
  finish();
  EXPECT_TRUE(together) << "under way at once: " << started;
}

class HookedSink final : public EventSink {
 public:
  using Hook = std::function<void(std::string_view, const nlohmann::ordered_json&)>;
  explicit HookedSink(Hook hook) : hook_(std::move(hook)) {}
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    hook_(event, payload);
    return {};
  }

 private:
  Hook hook_;
};

// On "done" the page reloads its lists while the run's retention has yet to start: the reload
// waits for retention rather than delaying it, and then lists the pruned repository.
TEST_F(ResticGateTest, TheReloadThatDoneBringsWaitsForRetention) {
  release();  // nothing is held back in this test but by the gate
  ASSERT_TRUE(update_config(config, [](AppConfig& c) { c = sample_config(); }).ok());
  bool reload_under_way = false;
  // Runs on the backup's thread, this one.
  HookedSink sink([&](std::string_view event, const nlohmann::ordered_json& payload) {
    if (event != "backup://progress" || payload.value("phase", "") != "done") return;
    start([&] { listing_ = query_snapshots(app_, config_); });
    reload_under_way = wait([&] {
      return repository_gate_state(config_).shared_waiting == 1 || logged("end snapshots");
    });
  });
  AppHandle app = app_;
  app.events = &sink;
  run_backup(app);
  finish();

  EXPECT_TRUE(reload_under_way);
  EXPECT_EQ(order(), (std::vector<std::string>{"start forget 0", "end forget", "start snapshots 0",
                                               "end snapshots"}));
  EXPECT_TRUE(listing_.ok()) << listing_.error();
  EXPECT_EQ(config_snapshot(config).last_status, LastStatus::kOk);
}

// A backup that ends while a listing runs does not wait for it: "done" and the run's end go
// out at once, retention is put off, later listings go at once too, and retention runs when
// the last of them ends.
TEST_F(ResticGateTest, ABackupEndingWhileAListingRunsPutsItsRetentionOff) {
  ASSERT_TRUE(update_config(config, [](AppConfig& c) { c = sample_config(); }).ok());
  std::atomic<bool> done{false}, ended{false};
  HookedSink sink([&](std::string_view event, const nlohmann::ordered_json& payload) {
    if (event == "backup://progress" && payload.value("phase", "") == "done") done = true;
  });
  AppHandle app = app_;
  app.events = &sink;
  start([&] { listing_ = query_snapshots(app_, config_); });
  ASSERT_TRUE(wait([&] { return logged("start snapshots 0"); }));
  start([&] {
    run_backup(app);
    ended = true;
  });
  const bool ended_while_listing = wait([&] { return ended.load(); });
  EXPECT_TRUE(done);
  EXPECT_FALSE(logged("end snapshots"));
  EXPECT_TRUE(gate().put_off);
  Result<std::vector<SnapshotInfo>> later = make_error("not run");
  start([&] { later = query_snapshots(app_, config_); });
  EXPECT_TRUE(wait([&] { return logged("start snapshots 1"); }));
  finish();
  ASSERT_TRUE(wait([&] { return idle(); }));

  EXPECT_TRUE(ended_while_listing);
  EXPECT_EQ(order(),
            (std::vector<std::string>{"start snapshots 0", "start snapshots 1", "end snapshots",
                                      "end snapshots", "start forget 0", "end forget"}));
  EXPECT_EQ(config_snapshot(config).last_status, LastStatus::kOk);
  EXPECT_FALSE(runtime.running);
}

}  // namespace
}  // namespace zarvo
