#include "lib/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "backup/restic.h"
#include "backup/restore_staging.h"
#include "common/app_identity.h"
#include "common/log.h"
#include "config/config.h"
#include "config/secrets.h"
#include "engine/app_handle.h"
#include "lib/commands/dispatcher.h"
#include "lib/desktop.h"
#include "lib/manifest.h"
#include "platform/process.h"

namespace zarvo::lib {

namespace {

// Through standard error's pipe, so that the log file has it too; written out before the abort.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  shell::flush_standard_error();
  std::abort();
}

// Events from the engine, sent through the shell. Any thread.
class ShellEventSink final : public EventSink {
 public:
  explicit ShellEventSink(shell::Application& app) : app_(app) {}
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    return app_.emit(event, payload);
  }

 private:
  shell::Application& app_;
};

// Everything the handlers and tasks reach through the application handle.
struct ManagedState {
  ManagedState(shell::Application& shell, AppConfig config,
               std::unique_ptr<shell::TrayBackend> tray_backend)
      : config_state(std::move(config)),
        secrets(make_libsecret_store(std::string(kAppIdentifier))),
        events(shell),
        trays(std::move(tray_backend)) {
    app.shell = &shell;
    app.trays = &trays;
    app.engine = make_app_handle(config_state, runtime, *secrets, processes, shell.tasks(), clock,
                                 events, refresher, program);
    refresher.app = app;
  }

  ConfigState config_state;
  Runtime runtime;
  SystemClock clock;
  std::unique_ptr<SecretStore> secrets;
  platform::PosixProcessLauncher processes;
  ShellEventSink events;
  AppTray refresher;
  ExecutableLocation program;
  shell::TrayService trays;
  App app;
};

// Builds the settings on a thread with an 8 MiB stack and waits for it.
Result<Settings> build_settings_on_thread() {
  struct Job {
    std::optional<Result<Settings>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) == 0 &&
                 pthread_create(
                     &thread, &attr,
                     // The settings thread: builds the record and ends.
                     [](void* p) -> void* {
                       static_cast<Job*>(p)->result.emplace(build_settings(page_files()));
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// Ends the process with `code` once the log has been written out.
[[noreturn]] void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  shell::flush_standard_error();
  // No unwinding: workers of the task runtime (the scheduler among them) never end.
  std::_Exit(code);
}

// Ends the process with status 0 when a copy of the program runs already, after showing its
// window unless this start is minimized: two copies would run two schedulers on one
// configuration file, each overwriting the other's changes. A copy that does not answer
// (stopped, or hung) is named to the user, and the start ends with status 1. Before anything
// else is built.
void hand_over_to_a_running_copy(shell::Application& app) {
  const bool minimized = started_minimized(app.arguments());
  auto role = app.claim_instance(std::string(kAppIdentifier), !minimized);
  if (!role.ok()) fatal("error while running Zarvo Backup: " + role.error());
  switch (*role) {
    case shell::InstanceRole::kFirst:
      return;
    case shell::InstanceRole::kHandedOver:
      log::lib()->info(minimized ? "Zarvo Backup is running already; started minimized, so it "
                                   "is left as it is"
                                 : "Zarvo Backup is running already; its window is shown");
      end_process(0);
    case shell::InstanceRole::kUnresponsive: {
      const std::string said =
          "Zarvo Backup is running already but does not answer. End that copy (or wait until it "
          "answers again), then start Zarvo Backup again.";
      log::lib()->error(said);
      shell::write_standard_error_only(said + "\n");
      end_process(1);
    }
  }
}

}  // namespace

Result<int> run_app(shell::Application& shell, std::unique_ptr<shell::TrayBackend> tray_backend) {
  AppConfig config = load_config();
  auto* state = new ManagedState(shell, std::move(config), std::move(tray_backend));
  const App app = state->app;
  // A killed restore's staging folder may be large: it is cleared on a worker, so that the
  // window and the tray come up at once, and every backup waits for it to be done.
  state->runtime.restores_cleared = false;
  app.engine.tasks->spawn([app] {
    clear_abandoned_restores();
    app.engine.runtime->restores_cleared = true;
    app.engine.runtime->restores_cleared.notify_all();
  });

  // Main thread: the shell delivers the page's calls.
  shell.set_command_handler(
      [app](shell::CommandCall&& call) { return invoke_handler(app, std::move(call)); });
  shell.add_window_event_handler(on_window_event);
  // Main thread: a later start of the program asked for the window.
  shell.set_activate_handler([app] { show_main_window(app); });
  // Main thread, once the loop is ready and `main` exists.
  shell.set_setup_hook([app](shell::Application&) { return setup_app(app); });

  auto settings = build_settings_on_thread();
  if (!settings.ok()) return make_error(settings.error());
  return shell.run(std::move(settings->app));
}

void run(int argc, char** argv) {
  shell::route_library_messages_to_log();
  const Status piped = shell::route_standard_error_to_log();
  if (auto s = shell::attach_log_file(std::string(kAppIdentifier), std::string(kPackageName));
      !s.ok()) {
    log::lib()->warn("log file unavailable: {}", s.error());
  }
  if (!piped) log::lib()->warn("{}", piped.error());
  shell::ShellOptions options;
  options.arguments.assign(argv, argv + argc);
  options.autostart_arguments = {std::string(kMinimizedArg)};
  options.autostart_name = std::string(kProductName);
  options.autostart_comment = ZARVO_DESKTOP_COMMENT;
  options.autostart_icon = std::string(kAppIdentifier);
  // Kept for the life of the process, like the state its handlers reach.
  shell::Application* app = shell::make_application(std::move(options)).release();
  if (!app) fatal("error while running Zarvo Backup: the application could not be created");
  hand_over_to_a_running_copy(*app);

  auto code = run_app(*app, shell::make_system_tray_backend());
  if (!code.ok()) fatal("error while running Zarvo Backup: " + code.error());
  end_process(*code);
}

void program_entry(int argc, char** argv) { run(argc, argv); }

}  // namespace zarvo::lib
