// A shell without GTK for the command bodies and the dispatcher: main-thread work runs at
// once on the calling thread, the folder chooser is played by the test, and launch at login,
// the opener and the task runtime can be told to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/task_runtime.h"
#include "shell/shell.h"

namespace zarvo::test {

// Records each chooser it is asked for and keeps its callback until the test answers it.
// Any thread.
class PlayedDialogs final : public shell::Dialogs {
 public:
  void pick_folder(std::string title,
                   std::function<void(std::optional<std::string>)> done) override;
  void message(std::string, std::string, std::function<void()> done) override { done(); }
  void confirm(std::string, std::string, std::function<void(bool)> done) override { done(false); }

  // Waits until `n` choosers have been asked for; false after the timeout.
  bool wait_for_choosers(std::size_t n);
  std::vector<std::string> titles() const;
  // Calls the oldest unanswered chooser's callback with `path` (none: cancelled).
  void answer(std::optional<std::string> path);
  // Drops the oldest unanswered callback without calling it.
  void drop();

 private:
  std::function<void(std::optional<std::string>)> take_oldest();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> titles_;
  std::vector<std::function<void(std::optional<std::string>)>> pending_;
};

// Launch at login as a flag that counts how often it was turned on. Any thread.
class CountingAutostart final : public shell::Autostart {
 public:
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
  int enables() const;

  bool enabled = false;
  std::optional<std::string> failure;  // every call fails with this text while set

 private:
  mutable std::mutex mutex_;
  int enables_ = 0;
};

// Forwards to a real runtime, or throws as a runtime that cannot start a thread does.
class SwitchableTasks final : public platform::TaskRuntime {
 public:
  explicit SwitchableTasks(platform::TaskRuntime& real) : real_(real) {}
  void spawn(std::function<void()> task) override;
  void sleep_for(std::chrono::nanoseconds d) override { real_.sleep_for(d); }
  bool refuse = false;

 private:
  platform::TaskRuntime& real_;
};

// Main-thread work runs at once on the calling thread, or is dropped unrun while
// `drop_main_work` is set (a loop that has ended).
class StandInShell final : public shell::Application {
 public:
  explicit StandInShell(platform::TaskRuntime& tasks) : task_runtime(tasks) {}
  void set_command_handler(shell::CommandHandler) override {}
  void add_window_event_handler(shell::WindowEventHandler) override {}
  void set_setup_hook(shell::SetupHook) override {}
  Result<shell::InstanceRole> claim_instance(const std::string&, bool) override {
    return shell::InstanceRole::kFirst;
  }
  void set_activate_handler(std::function<void()>) override {}
  Result<int> run(shell::AppSettings) override { return make_error("no window in this test"); }
  shell::Window* window(std::string_view) override { return nullptr; }
  Status emit(std::string_view, const shell::Json&) override { return {}; }
  ListenerId listen(std::string, std::function<void(const shell::Json&)>) override { return 0; }
  void unlisten(ListenerId) override {}
  void exit(int) override {}
  void run_on_main(std::function<void()> fn) override {
    if (!drop_main_work) fn();
  }
  platform::TaskRuntime& tasks() override { return task_runtime; }
  shell::Dialogs& dialogs() override { return dialog_service; }
  shell::Autostart& autostart() override { return login; }
  Status open_path(const std::string& path) override;
  const std::vector<std::string>& arguments() const override { return args_; }

  SwitchableTasks task_runtime;
  PlayedDialogs dialog_service;
  CountingAutostart login;
  bool drop_main_work = false;
  std::vector<std::string> opened;          // every path asked to be opened, in order
  std::optional<std::string> open_failure;  // opening fails with this text while set

 private:
  std::vector<std::string> args_{"zarvo-backup"};
};

}  // namespace zarvo::test
