// A shell without GTK for the command bodies, the dispatcher and the tray and window
// handlers: main-thread work runs at once on the calling thread, the window `main` records
// what it is asked to do, the folder chooser is played by the test, exit codes are kept, and
// launch at login, the opener and the task runtime can be told to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/task_runtime.h"
#include "shell/shell.h"

namespace zarvo::test {

// A window that records each call ("show", "hide", "unminimize", "focus") and is visible
// until hidden.
class RecordingWindow final : public shell::Window {
 public:
  explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override { return record("show", true); }
  Status hide() override { return record("hide", false); }
  Status unminimize() override { return record("unminimize", visible_); }
  Status set_focus() override { return record("focus", visible_); }
  bool is_visible() const override { return visible_; }
  std::vector<std::string> calls;

 private:
  Status record(const char* call, bool visible) {
    calls.emplace_back(call);
    visible_ = visible;
    return {};
  }
  std::string label_;
  bool visible_ = true;
};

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
// `drop_main_work` is set (a loop that has ended). The window `main` exists while `has_main`
// is set.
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
  shell::Window* window(std::string_view label) override {
    return label == "main" && has_main ? &main : nullptr;
  }
  Status emit(std::string_view, const shell::Json&) override { return {}; }
  ListenerId listen(std::string, std::function<void(const shell::Json&)>) override { return 0; }
  void unlisten(ListenerId) override {}
  void exit(int code) override { exit_codes.push_back(code); }
  void run_on_main(std::function<void()> fn) override {
    if (!drop_main_work) fn();
  }
  platform::TaskRuntime& tasks() override { return task_runtime; }
  shell::Dialogs& dialogs() override { return dialog_service; }
  shell::Autostart& autostart() override { return login; }
  Status open_path(const std::string& path) override;
  const std::vector<std::string>& arguments() const override { return args; }

  SwitchableTasks task_runtime;
  PlayedDialogs dialog_service;
  CountingAutostart login;
  bool drop_main_work = false;
  RecordingWindow main{"main"};
  bool has_main = false;
  std::vector<int> exit_codes;              // each exit asked for, in order
  std::vector<std::string> opened;          // every path asked to be opened, in order
  std::optional<std::string> open_failure;  // opening fails with this text while set
  std::vector<std::string> args{"zarvo-backup"};
};

}  // namespace zarvo::test
