#include "lib/commands/backup_commands.h"

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backup/backup_run.h"
#include "backup/repository.h"
#include "backup/repository_gate.h"
#include "common/text.h"
#include "config/config.h"

namespace zarvo::lib::commands {

namespace {

// Shows the shell's folder chooser on the main thread and waits on this worker for its
// answer. The promise travels with the callback: when the dialog cannot be shown or drops its
// callback unanswered, the promise is destroyed and the wait ends with null.
Reply pick_directory(const App& app, std::string title) {
  if (!app.shell) return Json(nullptr);
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> chosen = answer->get_future();
  app.shell->run_on_main(
      // Main thread: the dialogs are GTK's. The callback runs there too.
      [shell = app.shell, title = std::move(title), answer = std::move(answer)]() mutable {
        shell->dialogs().pick_folder(std::move(title), [answer](std::optional<std::string> path) {
          answer->set_value(std::move(path));
        });
      });
  std::optional<std::string> path;
  try {
    path = chosen.get();
  } catch (const std::future_error&) {
    return Json(nullptr);
  }
  if (!path) return Json(nullptr);
  // File names are bytes; the page gets text, with U+FFFD where they are not UTF-8.
  return Json(utf8_lossy(*path));
}

}  // namespace

Reply backup_now(const App& app) {
  if (!config_snapshot(*app.engine.config).configured)
    return make_error("Complete setup before running a backup.");
  // Only the obvious case: run_backup's own claim of the flag keeps a second run out.
  if (app.engine.runtime->running.load()) return make_error("A backup is already running.");
  backup_now_task(app.engine);
  return Json(nullptr);
}

Reply run_retention(const App& app) {
  std::uint64_t generation = 0;
  const AppConfig config = config_snapshot(*app.engine.config, generation);
  // Without a server ssh would only print its usage.
  if (trim_ws(config.connection.host).empty()) return make_error("Complete setup first.");
  // The page's reads end in moments and are waited for; a backup or a restore under way could
  // take hours, and the page's call with it: retention then waits for the repository instead.
  const RepositoryHold hold(config, /*wait_for_short_runs=*/true);
  if (!hold.held()) {
    put_off_retention(app.engine, config, generation);
    return make_error(
        "The repository is in use by a backup or a restore; retention will run as soon as it is "
        "free.");
  }
  if (auto s = apply_retention(app.engine, config); !s) return make_error(s.error());
  return Json(nullptr);
}

Reply pick_folder(const App& app) { return pick_directory(app, "Select a folder to back up"); }

Reply pick_restore_dir(const App& app) { return pick_directory(app, "Choose where to restore"); }

}  // namespace zarvo::lib::commands
