// The assembled program in-process: the real shell with its real window, a recording tray,
// the real keyring and file system, and the fake restic beside the test program. The window and
// the tray come up while what a killed restore left is still being cleared; a backup waits for
// that. A driver
// thread plays the user while the main thread runs the event loop, then quits through the
// tray menu and the loop's exit code is checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "backup/restore_staging.h"
#include "common/app_identity.h"
#include "config/config.h"
#include "config/secrets.h"
#include "lib/startup.h"
#include "recording_tray.h"
#include "shell/shell.h"
#include "test_support.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on the main thread and waits for its result (the driver thread only).
template <typename F>
auto on_main(shell::Application& app, F fn) -> decltype(fn()) {
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto result = task->get_future();
  app.run_on_main([task] { (*task)(); });  // main thread
  // Not ready in time: the loop is stuck.
  if (result.wait_for(test::scaled(10s)) != std::future_status::ready) std::abort();
  return result.get();
}

// Main thread: asks the window manager's way to close the main window (delete-event).
void request_close() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::string(title) == "Zarvo Backup") gtk_window_close(GTK_WINDOW(l->data));
  }
  g_list_free(windows);
}

std::string config_text() { return test::read_file(config_path()); }

TEST(AssembledApp, TrayWindowAndQuit) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().c_str());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (home / "config").c_str());
  std::filesystem::create_directories(home / "src");
  test::write_file(home / "src" / "a.txt", "a");

  // Configured, the last run failed, no schedule: red, "attention needed".
  AppConfig config = default_config();
  config.configured = true;
  config.connection = {"127.0.0.1", "u", 22, "/repo"};
  config.folders = {(home / "src").string()};
  config.schedule = Schedule::kManual;
  config.last_status = LastStatus::kError;
  config.last_error = "earlier failure";
  ASSERT_TRUE(save_config(config).ok());
  auto secrets = make_libsecret_store(std::string(kAppIdentifier));
  ASSERT_TRUE(write_secret(*secrets, kAccountRestic, "repo-secret").ok());

  // A restore that a killed program left: its staging folder and its record. The test holds the
  // records' lock, so that clearing them waits until the test lets it go.
  test::ScopedEnv state_env("XDG_STATE_HOME", (home / "state").c_str());
  const std::filesystem::path staging = home / (std::string(kStagingPrefix) + "left");
  std::filesystem::create_directories(staging / "a");
  test::write_file(staging / "a" / "f", "f");
  std::filesystem::create_directories(restore_records_dir());
  test::write_file(restore_records_dir() / "left", "F" + staging.string() + '\0');
  test::LogCapture log;
  const int records_lock =
      ::open((restore_records_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(records_lock, LOCK_SH), 0);

  // The fake restic beside this program holds its backup until the test writes a line, and
  // notes whether the left staging folder was still there when the backup started.
  const std::filesystem::path scenario = ZARVO_APP_TEST_BIN_DIR;
  std::filesystem::remove_all(scenario / "calls");
  std::filesystem::remove(scenario / "release");
  std::filesystem::remove(scenario / "staging-seen");
  ASSERT_EQ(mkfifo((scenario / "release").c_str(), 0600), 0);
  test::write_file(
      scenario / "backup.sh",
      "[ -e '" + staging.string() +
          "' ] && echo seen > \"$dir/staging-seen\"\n"
          "read -r _ < \"$dir/release\"\n"
          "echo '{\"message_type\":\"summary\",\"files_new\":1,\"snapshot_id\":\"ab12\"}'\n"
          "exit 0\n");

  shell::ShellOptions options;
  options.arguments = {"lib_app_test"};
  options.autostart_arguments = {"--minimized"};
  options.autostart_name = "Zarvo Backup";
  std::unique_ptr<shell::Application> app = shell::make_application(options);
  auto tray = std::make_shared<test::RecordingTray::Shared>();

  std::thread driver([&] {
    if (!test::wait_for(
            [&] {
              const test::TrayRecord r = tray->snapshot();
              return r.created && r.tooltip != "Zarvo Backup";
            },
            30s)) {
      ADD_FAILURE() << "the tray never came up";
      app->exit(1);
      return;
    }
    shell::TrayEventTarget* icon = tray->snapshot().target;
    EXPECT_EQ(tray->snapshot().tooltip, "Zarvo Backup — attention needed");
    EXPECT_EQ(test::disc_colour(tray->snapshot().icon), "#E06C75");
    auto visible = [&] { return on_main(*app, [&] { return app->window("main")->is_visible(); }); };
    EXPECT_TRUE(visible());

    std::atomic<int> status_events{0};
    on_main(*app, [&] {
      // Main thread: a native listener of the status event.
      return app->listen("status://changed", [&](const shell::Json&) { ++status_events; });
    });

    // Closing hides the window; the program goes on.
    on_main(*app, [] {
      request_close();
      return 0;
    });
    EXPECT_TRUE(test::wait_for([&] { return !visible(); }, 5s));
    // A left click on the icon shows it again.
    on_main(*app, [&] {
      icon->icon_event({shell::TrayIconEvent::Kind::kClick, shell::MouseButton::kLeft,
                        shell::MouseButtonState::kUp});
      return 0;
    });
    EXPECT_TRUE(test::wait_for(visible, 5s));

    // Pause, then resume: file, menu and status follow each time.
    for (bool paused : {true, false}) {
      on_main(*app, [&] {
        icon->menu_activated("pause");
        return 0;
      });
      const std::string expect = std::string("\"paused\": ") + (paused ? "true" : "false");
      EXPECT_NE(config_text().find(expect), std::string::npos) << expect;
      EXPECT_EQ(tray->snapshot().menu[2], paused ? "pause:Resume" : "pause:Pause");
    }
    EXPECT_TRUE(test::wait_for([&] { return status_events >= 2; }, 5s));

    // Backup Now: yellow while restic runs, green once it has succeeded. restic starts only
    // once the left staging folder is gone.
    on_main(*app, [&] {
      icon->menu_activated("backup");
      return 0;
    });
    EXPECT_TRUE(test::wait_for(
        [&] { return tray->snapshot().tooltip == "Zarvo Backup — backing up…"; }, 10s));
    EXPECT_EQ(test::disc_colour(tray->snapshot().icon), "#E0AF68");
    EXPECT_TRUE(test::wait_for(
        [&] {
          return log.contains(
              "info", "zarvo_backup_lib",
              "backup waits for the staging folders of interrupted restores to be cleared");
        },
        10s));
    EXPECT_TRUE(std::filesystem::exists(staging));
    ::close(records_lock);
    EXPECT_TRUE(test::wait_for([&] { return !std::filesystem::exists(staging); }, 10s));
    { std::ofstream(scenario / "release") << "go\n"; }
    EXPECT_TRUE(test::wait_for(
        [&] { return tray->snapshot().tooltip == "Zarvo Backup — up to date"; }, 20s));
    EXPECT_EQ(test::disc_colour(tray->snapshot().icon), "#3EC98E");
    EXPECT_NE(config_text().find("\"last_status\": \"ok\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(scenario / "staging-seen"));

    on_main(*app, [&] {
      icon->menu_activated("quit");
      return 0;
    });
  });

  Result<int> code = lib::run_app(*app, std::make_unique<test::RecordingTray>(tray));
  driver.join();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  (void)app.release();  // its task runtime's workers (the scheduler) never end
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);  // the scheduler's worker never ends; nothing may wait for it
}
