// The program's own restic runs on one repository never meet on its lock: a run that needs the
// repository to itself waits for the shared ones under way and holds back those that come
// after it. The fake restic notes when each run starts and ends, and holds every run until the
// test lets them all go.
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
#include "backup/restic.h"
#include "config/secrets.h"
#include "engine_fixture.h"
#include "test_support.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// Each run writes "start SUB N" (N: how many runs were under way then) and "end SUB" to
// order.log, and stays until the file "go" exists.
constexpr std::string_view kHeldRun = R"(log="$dir/order.log"
running=("$dir"/running.*)
echo "start $sub ${#running[@]}" >> "$log"
: > "$dir/running.$$"
until [ -e "$dir/go" ] || [ "$SECONDS" -gt 300 ]; do sleep 0.01; done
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

  AppConfig config_;
  AppHandle app_;
  // What the runs answer; members, so that they outlive the threads even when a test stops
  // early.
  Result<std::vector<SnapshotInfo>> listing_ = make_error("not run");
  Status retention_ = make_error("not run");
  Result<RepoStats> stats_ = make_error("not run");
  std::vector<std::thread> runs_;
};

TEST_F(ResticGateTest, AnExclusiveRunWaitsForSharedOnesAndHoldsLaterOnesBack) {
  start([&] { listing_ = query_snapshots(app_, config_); });
  ASSERT_TRUE(wait([&] { return logged("start snapshots 0"); }));
  start([&] { retention_ = apply_retention(app_, config_); });
  // Waiting at the gate, or (without one) already running beside the listing.
  ASSERT_TRUE(wait([&] {
    return repository_gate_state(config_).exclusive_waiting == 1 || logged("start forget 1");
  }));
  start([&] { stats_ = repository_stats(app_, config_); });
  ASSERT_TRUE(wait([&] {
    return repository_gate_state(config_).shared_waiting == 1 || logged("start stats 1") ||
           logged("start stats 2");
  }));
  finish();

  // The statistics count the snapshots with a listing of their own, after the stats run.
  EXPECT_EQ(order(), (std::vector<std::string>{"start snapshots 0", "end snapshots",
                                               "start forget 0", "end forget", "start stats 0",
                                               "end stats", "start snapshots 0", "end snapshots"}));
  EXPECT_TRUE(listing_.ok()) << listing_.error();
  EXPECT_TRUE(retention_.ok()) << retention_.error();
  EXPECT_TRUE(stats_.ok()) << stats_.error();
  const RepositoryGateState after = repository_gate_state(config_);
  EXPECT_EQ(after.shared + after.shared_waiting + after.exclusive_waiting, 0);
  EXPECT_FALSE(after.exclusive);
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

// Queueing for retention holds back what comes after, not "done": a listing under way when the
// backup ends does not delay the event; retention follows the listing.
TEST_F(ResticGateTest, DoneGoesOutWhileAnEarlierListingStillRuns) {
  ASSERT_TRUE(update_config(config, [](AppConfig& c) { c = sample_config(); }).ok());
  std::atomic<bool> done{false};
  HookedSink sink([&](std::string_view event, const nlohmann::ordered_json& payload) {
    if (event == "backup://progress" && payload.value("phase", "") == "done") done = true;
  });
  AppHandle app = app_;
  app.events = &sink;
  start([&] { listing_ = query_snapshots(app_, config_); });
  ASSERT_TRUE(wait([&] { return logged("start snapshots 0"); }));
  start([&] { run_backup(app); });
  const bool done_while_listing = wait([&] { return done.load(); });
  const bool listing_ended_first = logged("end snapshots");
  finish();

  EXPECT_TRUE(done_while_listing);
  EXPECT_FALSE(listing_ended_first);
  EXPECT_EQ(order(), (std::vector<std::string>{"start snapshots 0", "end snapshots",
                                               "start forget 0", "end forget"}));
  EXPECT_EQ(config_snapshot(config).last_status, LastStatus::kOk);
}

}  // namespace
}  // namespace zarvo
