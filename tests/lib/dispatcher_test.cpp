// The dispatcher without a window: where each kind of row runs and when it answers, one
// answer for a body that throws or a task that cannot start, and the numbers that only a
// native caller can send (the page's JSON.stringify writes 5.0 as 5).
#include "lib/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "dispatch_fixture.h"

namespace zarvo {
namespace {

using lib::commands::Command;
using lib::commands::Json;
using lib::commands::JsonText;
using lib::commands::Reply;
using lib::commands::Runs;
using lib::commands::TextReply;
using test::RecordingResponder;

class Dispatcher : public ::testing::Test, public test::CommandFixture {
 protected:
  // Dispatches over `table` (the program's own when empty); the responder keeps the answers.
  std::shared_ptr<RecordingResponder> call(const std::string& name, Json args,
                                           std::span<const Command> table = {}) {
    auto responder = std::make_shared<RecordingResponder>();
    handled = lib::commands::dispatch(table.empty() ? lib::commands::command_table() : table, app,
                                      {name, std::move(args), "main", responder});
    return responder;
  }
  bool handled = false;
};

TEST_F(Dispatcher, MainRowsAnswerBeforeReturningAndTaskRowsOnAWorker) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> release{false};
  std::thread::id task_thread;
  const Command table[] = {
      {"here", Runs::kMain,
       [&](const lib::App&, const Json&) -> Reply {
         EXPECT_EQ(std::this_thread::get_id(), caller);
         return Json("main");
       }},
      {"there", Runs::kTask,
       [&](const lib::App&, const Json& args) -> Reply {
         task_thread = std::this_thread::get_id();
         while (!release) std::this_thread::yield();
         return args;  // the whole call moved into the task
       }},
  };
  auto main_call = call("here", Json::object(), table);
  EXPECT_TRUE(handled);
  ASSERT_EQ(main_call->answers().size(), 1u);
  EXPECT_EQ(main_call->answers()[0].value, "main");

  auto task_call = call("there", {{"a", 1}}, table);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(task_call->answers().empty());  // returned while the body still runs
  release = true;
  const RecordingResponder::Answer answer = task_call->wait_for_answer();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json({{"a", 1}}));
  EXPECT_NE(task_thread, caller);
}

// A body may answer with its value's JSON text; the text reaches the responder untouched.
TEST_F(Dispatcher, TextAnswersReachTheResponderAsTheyStand) {
  const Command table[] = {
      {"text", Runs::kTask,
       [](const lib::App&, const Json&) -> TextReply { return JsonText{"[1, {\"a\": 2}]"}; }},
      {"text_error", Runs::kMain,
       [](const lib::App&, const Json&) -> TextReply { return make_error("no listing"); }},
  };
  const RecordingResponder::Answer answer = call("text", Json::object(), table)->wait_for_answer();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "[1, {\"a\": 2}]");
  EXPECT_EQ(answer.value, Json::parse("[1, {\"a\": 2}]"));
  const RecordingResponder::Answer failed =
      call("text_error", Json::object(), table)->wait_for_answer();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no listing");
  EXPECT_FALSE(failed.text.has_value());
}

TEST_F(Dispatcher, EveryCallIsAnsweredOnceWhateverGoesWrong) {
  std::atomic<int> runs{0};
  const auto throws = [&](const lib::App&, const Json&) -> Reply {
    ++runs;
    throw std::runtime_error("vector::_M_range_check");
  };
  const Command table[] = {{"main_throws", Runs::kMain, throws},
                           {"task_throws", Runs::kTask, throws},
                           {"task", Runs::kTask, [&](const lib::App&, const Json&) -> Reply {
                              ++runs;
                              return Json(nullptr);
                            }}};
  test::LogCapture log;
  for (const char* name : {"main_throws", "task_throws"}) {
    SCOPED_TRACE(name);
    auto responder = call(name, Json::object(), table);
    const RecordingResponder::Answer answer = responder->wait_for_answer();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "command " + std::string(name) + " failed");
    EXPECT_TRUE(log.contains("error", "zarvo_backup_lib",
                             "command " + std::string(name) + " failed: vector::_M_range_check"));
    EXPECT_EQ(responder->answers().size(), 1u);
  }

  shell.task_runtime.refuse = true;
  auto refused = call("task", Json::object(), table);
  shell.task_runtime.refuse = false;
  EXPECT_TRUE(handled);
  ASSERT_EQ(refused->answers().size(), 1u);
  EXPECT_EQ(refused->answers()[0].value, "command task could not be started");
  EXPECT_EQ(runs, 2);
}

TEST_F(Dispatcher, FloatsAreNeverIntegers) {
  struct Case {
    const char* json;  // the member's JSON text, as a native caller could send it
    std::string answer;
  };
  const std::string rejected =
      "invalid argument bandwidthLimitKib of command set_settings: expected an integer from 0 "
      "to 4294967295, got a floating-point number";
  const Case cases[] = {
      {"5.0", rejected}, {"1e3", rejected},      {"1.0e0", rejected}, {"-0.0", rejected},
      {"0.0", rejected}, {"2.5", rejected},      {"5", "null"},       {"-0", "null"},
      {"0", "null"},     {"4294967295", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json args =
        Json::parse(std::string(R"({"connections": 3, "bandwidthLimitKib": )") + c.json + "}");
    auto responder = call("set_settings", args);
    ASSERT_EQ(responder->answers().size(), 1u);
    const auto answer = responder->answers()[0];
    EXPECT_EQ(answer.ok ? answer.value.dump() : answer.value.get<std::string>(), c.answer);
  }
  EXPECT_EQ(config.config.bandwidth_limit_kib, 4294967295u);
}

TEST_F(Dispatcher, AnArgumentErrorComesBeforeTheBody) {
  ASSERT_TRUE(save_config(config.config).ok());
  const std::string before = test::read_file(config_path());
  auto responder = call("set_paused", {{"paused", "true"}});
  ASSERT_EQ(responder->answers().size(), 1u);
  EXPECT_EQ(responder->answers()[0].value,
            "invalid argument paused of command set_paused: expected true or false, got a text");
  EXPECT_FALSE(config.config.paused);
  EXPECT_EQ(test::read_file(config_path()), before);
  EXPECT_TRUE(sequence.entries().empty());
}

}  // namespace
}  // namespace zarvo
