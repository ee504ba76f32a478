#include "lib/commands/setup_commands.h"

#include <mutex>

#include "backup/repository.h"
#include "common/text.h"
#include "config/config.h"
#include "config/secrets.h"
#include "status/status.h"

namespace zarvo::lib::commands {

namespace {

// Both commands store what they are given before they reach the server, so a failed test
// still leaves the connection and the passwords stored.
Status store_connection(const App& app, const std::string& host, const std::string& user,
                        std::uint16_t port, const std::string& path,
                        const std::string& sftp_password, const std::string& restic_password) {
  // Both are checked before either is stored, so that a refused one changes nothing.
  if (auto s = check_password(kAccountSftp, sftp_password); !s) return s;
  if (auto s = check_password(kAccountRestic, restic_password); !s) return s;
  if (auto s = write_secret(*app.engine.secrets, kAccountSftp, sftp_password); !s) return s;
  if (auto s = write_secret(*app.engine.secrets, kAccountRestic, restic_password); !s) return s;
  return write_connection(*app.engine.config, host, user, port, path);
}

// One setup at a time: two that overlapped on a fresh path would each create the repository
// (two master keys, every later command failing), and their passwords would cross. A second
// setup waits on its worker and then finds the first one's repository.
std::mutex& setup_mutex() {
  static std::mutex* const mutex = new std::mutex;  // detached workers may hold it at exit
  return *mutex;
}

}  // namespace

Reply test_connection(const App& app, const std::string& host, const std::string& user,
                      std::uint16_t port, const std::string& path, const std::string& sftp_password,
                      const std::string& restic_password) {
  if (auto s = store_connection(app, host, user, port, path, sftp_password, restic_password); !s)
    return make_error(s.error());
  auto probe = probe_repository(app.engine, config_snapshot(*app.engine.config));
  if (!probe) return make_error(probe.error());
  return Json(*probe == ProbeOutcome::kFound
                  ? "Connected \u2014 existing repository found."
                  : "Connected \u2014 repository will be created on first backup.");
}

Reply setup_connect(const App& app, const std::string& host, const std::string& user,
                    std::uint16_t port, const std::string& path, const std::string& sftp_password,
                    const std::string& restic_password) {
  if (trim_ws(host).empty() || trim_ws(user).empty() || trim_ws(path).empty())
    return make_error("Host, user and path are required.");
  // Taken as typed: a password of blanks is a password.
  if (restic_password.empty()) return make_error("An encryption password is required.");
  const std::lock_guard one_at_a_time(setup_mutex());
  // From here on the passwords and the connection are this setup's: a backup still running
  // from the old ones must not record its outcome into them.
  raise_generation(*app.engine.config);
  if (auto s = store_connection(app, host, user, port, path, sftp_password, restic_password); !s)
    return make_error(s.error());

  const AppConfig copy = config_snapshot(*app.engine.config);
  // Found or not, init follows: an existing repository is recognised by restic's refusal.
  if (auto probe = probe_repository(app.engine, copy); !probe) return make_error(probe.error());
  if (auto init = init_repository(app.engine, copy); !init) return make_error(init.error());

  auto saved = update_config(*app.engine.config, [](AppConfig& c) {
    c.configured = true;
    if (c.last_status == LastStatus::kNever) c.last_error.reset();
  });
  if (!saved) return make_error(saved.error());

  if (app.shell) {
    // Main thread, like every other use of the shell's services. Launch at login is a
    // convenience: setup has succeeded whether or not it can be turned on.
    app.shell->run_on_main([shell = app.shell] { (void)shell->autostart().enable(); });
  }
  refresh_tray_and_status(app.engine);
  return Json(nullptr);
}

}  // namespace zarvo::lib::commands
