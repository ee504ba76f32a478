#include "lib/commands/config_commands.h"

#include <future>
#include <memory>
#include <utility>

#include "common/text.h"
#include "config/config.h"
#include "config/secrets.h"
#include "platform/dirs.h"
#include "status/status.h"

namespace zarvo::lib::commands {

namespace {

Reply replace_list(const App& app, std::vector<std::string> AppConfig::*field,
                   const std::vector<std::string>& list) {
  return null_or_error(
      update_config(*app.engine.config, [&](AppConfig& config) { config.*field = list; }));
}

// Turns launch at login off on the main thread, like every other use of the shell's
// services, and waits on this worker for its outcome.
Status disable_autostart(const App& app) {
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> done = outcome->get_future();
  // Main thread.
  app.shell->run_on_main(
      [shell = app.shell, outcome] { outcome->set_value(shell->autostart().disable()); });
  try {
    return done.get();
  } catch (const std::future_error&) {
    return make_error("the desktop did not answer");
  }
}

}  // namespace

Reply get_config(const App& app) {
  Json record = Json::parse(zarvo::get_config(*app.engine.config), nullptr, false);
  if (record.is_discarded()) return make_error("the configuration record could not be written");
  return record;
}

Reply get_status(const App& app) { return status_to_json(build_status(app.engine)); }

Reply get_home_dir(const App&) {
  const auto home = platform::home_dir();
  return Json(home ? utf8_lossy(home->native()) : std::string());
}

Reply get_default_excludes(const App&) { return Json(default_excludes()); }

Reply set_folders(const App& app, const std::vector<std::string>& folders) {
  return replace_list(app, &AppConfig::folders, folders);
}

Reply set_excludes(const App& app, const std::vector<std::string>& excludes) {
  return replace_list(app, &AppConfig::excludes, excludes);
}

Reply update_secrets(const App& app, const std::optional<std::string>& sftp_password,
                     const std::optional<std::string>& restic_password) {
  SecretStore& store = *app.engine.secrets;
  // Both are checked before either is stored, so that a refused one changes nothing.
  for (const auto& [account, value] :
       {std::pair{kAccountSftp, &sftp_password}, std::pair{kAccountRestic, &restic_password}}) {
    if (*value) {
      if (Status checked = check_password(account, **value); !checked)
        return make_error(checked.error());
    }
  }
  if (sftp_password) {
    // The empty text removes the stored password.
    if (Status written = write_secret(store, kAccountSftp, *sftp_password); !written)
      return make_error(written.error());
  }
  // An empty field leaves the stored encryption password as it is.
  if (restic_password && !restic_password->empty()) {
    if (Status written = write_secret(store, kAccountRestic, *restic_password); !written)
      return make_error(written.error());
  }
  return Json(nullptr);
}

Reply secrets_present(const App& app) {
  // A locked keyring is said as such, not as passwords never set; the second account would
  // only wait for the same prompt again.
  Result<std::optional<std::string>> sftp = lookup_secret(*app.engine.secrets, kAccountSftp);
  if (!sftp) return make_error(sftp.error());
  Result<std::optional<std::string>> restic = lookup_secret(*app.engine.secrets, kAccountRestic);
  if (!restic) return make_error(restic.error());
  Json reply = Json::object();
  reply["restic"] = restic->has_value();
  reply["sftp"] = sftp->has_value();
  return reply;
}

Reply reset_app(const App& app) {
  // A backup still running records nothing into the reset installation.
  raise_generation(*app.engine.config);
  std::optional<std::string> secrets_kept;
  for (const std::string_view account : {kAccountSftp, kAccountRestic}) {
    // After a locked keyring the next account would only wait for the same prompt again.
    if (secrets_kept == kLockedMessage) break;
    if (Status removed = write_secret(*app.engine.secrets, account, ""); !removed && !secrets_kept)
      secrets_kept = removed.error();
  }

  AppConfig defaults = default_config();
  const Status saved =
      update_config(*app.engine.config, [&](AppConfig& config) { config = std::move(defaults); });
  if (!saved) return make_error(saved.error());

  const Status autostart_off = disable_autostart(app);
  refresh_tray_and_status(app.engine);

  // What the reset could not undo is told, so that nobody believes it gone.
  std::vector<std::string> kept;
  if (secrets_kept) kept.push_back("the stored passwords could not be removed: " + *secrets_kept);
  if (!autostart_off)
    kept.push_back("launch at login could not be turned off: " + autostart_off.error());
  if (kept.empty()) return Json(nullptr);
  std::string text = "The settings were reset, but " + kept[0];
  if (kept.size() > 1) text += "; " + kept[1];
  return make_error(text);
}

}  // namespace zarvo::lib::commands
