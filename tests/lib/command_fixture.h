// The application handle as the command bodies get it, without a window: the engine
// fixture (fake restic, in-memory secrets, recording events and tray) and a stand-in shell
// whose folder chooser and launch-at-login service a test plays.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "lib/commands/command.h"
#include "lib/desktop.h"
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

class CountingAutostart final : public shell::Autostart {
 public:
  Status enable() override;
  Status disable() override { return {}; }
  Result<bool> is_enabled() override { return enables_ > 0; }
  int enables() const { return enables_; }
  std::optional<std::string> failure;  // enable fails with this text while set

 private:
  int enables_ = 0;
};

// A shell without GTK: main-thread work runs at once on the calling thread, or is dropped
// unrun while `drop_main_work` is set (a loop that has ended).
class StandInShell final : public shell::Application {
 public:
  explicit StandInShell(platform::TaskRuntime& tasks) : tasks_(tasks) {}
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
  platform::TaskRuntime& tasks() override { return tasks_; }
  shell::Dialogs& dialogs() override { return dialog_service; }
  shell::Autostart& autostart() override { return login; }
  Status open_path(const std::string&) override { return {}; }
  const std::vector<std::string>& arguments() const override { return args_; }

  PlayedDialogs dialog_service;
  CountingAutostart login;
  bool drop_main_work = false;

 private:
  platform::TaskRuntime& tasks_;
  std::vector<std::string> args_{"zarvo-backup"};
};

class CommandFixture : public EngineFixture {
 public:
  lib::App app();

  // Replaces the fake restic with the real one.
  void use_real_restic();
  // Makes the configuration directory unusable, so that every save fails from now on.
  void break_config_dir();
  // The restic calls so far with restic's global options left out.
  std::vector<std::vector<std::string>> subcommands() const;
  // config.json as it stands on disk; none when it is missing or unreadable.
  std::optional<AppConfig> saved_config() const;

  StandInShell shell{tasks};
};

// The reply as compact JSON, or "error: " and the error text.
std::string reply_text(const lib::commands::Reply& reply);

}  // namespace zarvo::test
