// The setup hook, the tray refresh and the handlers, against the stand-in shell and a
// recording tray: which image, tooltip and menu each state gives, and what each event does.
#include "lib/desktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/json_text.h"
#include "config/config.h"
#include "engine/app_handle.h"
#include "lib/commands/dispatcher.h"
#include "recording_tray.h"
#include "stand_in_shell.h"
#include "status/status.h"
#include "test_support.h"

namespace zarvo {
namespace {

// Counts the tasks it is given and runs none.
class NoTasks final : public platform::TaskRuntime {
 public:
  // Tasks are counted but never run, so the scheduler and backups never start; the tests read the
  // count to see that a task was asked for.
  void spawn(std::function<void()>) override { ++spawned; }
  void sleep_for(std::chrono::nanoseconds) override {}
  int spawned = 0;
};

class RecordingEvents final : public EventSink {
 public:
  // Only the event names are kept, and every emit succeeds.
  Status emit(std::string_view event, const nlohmann::ordered_json&) override {
    names.emplace_back(event);
    return {};
  }
  std::vector<std::string> names;
};

struct Fixture {
  // The constructor points the app at the fixture's own members. Member order matters: the
  // temporary home and XDG_CONFIG_HOME are set before the configuration state and everything after
  // it are built, and tasks exists before the shell that is given it.
  explicit Fixture(AppConfig config) : state(std::move(config)) {
    app.shell = &shell;
    app.trays = &trays;
    app.engine.config = &state;
    app.engine.runtime = &runtime;
    app.engine.tasks = &shell.task_runtime;
    shell.has_main = true;
    app.engine.clock = &clock;
    app.engine.events = &events;
    app.engine.tray = &engine_tray;
    engine_tray.app = app;
  }
  test::TempDir home;
  // Saves made by the handlers go into the temporary folder instead of the user's configuration.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().c_str()};
  ConfigState state;
  Runtime runtime;
  SystemClock clock;
  RecordingEvents events;
  NoTasks tasks;
  test::StandInShell shell{tasks};
  // Shared between the RecordingTray owned by the tray service and the test, which reads the
  // tray's calls through snapshot.
  std::shared_ptr<test::RecordingTray::Shared> tray =
      std::make_shared<test::RecordingTray::Shared>();
  shell::TrayService trays{std::make_unique<test::RecordingTray>(tray)};
  lib::AppTray engine_tray;
  lib::App app;
};

// A default record marked configured, with the given last result and schedule.
AppConfig configured(LastStatus last, Schedule schedule = Schedule::kManual) {
  AppConfig c = default_config();
  c.configured = true;
  c.last_status = last;
  c.schedule = schedule;
  return c;
}

// Entries are id:label, with "-" as a separator; index 2 is the pause entry the tests check.
const std::vector<std::string> kMenu = {"open:Open", "backup:Backup Now", "pause:Pause", "-",
                                        "quit:Quit"};

TEST(TrayState, ImageTooltipAndMenuFollowTheState) {
  struct Case {
    const char* name;
    AppConfig config;
    bool running;
    const char* disc;
    const char* tooltip;
    const char* pause_label;
  };
  AppConfig paused = configured(LastStatus::kOk);
  paused.paused = true;
  // Red for not configured or a failed last run, green for a good one, and yellow while running
  // even when not configured. Pausing keeps the image and tooltip and changes only the pause
  // label.
  const Case cases[] = {
      {"not configured", default_config(), false, "#E06C75", "Zarvo Backup — setup required",
       "pause:Pause"},
      {"configured, failed", configured(LastStatus::kError), false, "#E06C75",
       "Zarvo Backup — attention needed", "pause:Pause"},
      {"configured, ok", configured(LastStatus::kOk), false, "#3EC98E", "Zarvo Backup — up to date",
       "pause:Pause"},
      {"running, not configured", default_config(), true, "#E0AF68", "Zarvo Backup — backing up…",
       "pause:Pause"},
      {"paused", paused, false, "#3EC98E", "Zarvo Backup — up to date", "pause:Resume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.config);
    f.runtime.running = c.running;
    // With no --minimized argument, setup also shows the main window, and it spawns one task for
    // the scheduler.
    ASSERT_TRUE(lib::setup_app(f.app).ok());
    const test::TrayRecord r = f.tray->snapshot();
    EXPECT_EQ(r.id, "zarvo-tray");
    EXPECT_EQ(r.initial_tooltip, "Zarvo Backup");
    EXPECT_FALSE(r.menu_on_left_click);
    EXPECT_EQ(test::disc_colour(r.icon), c.disc);
    EXPECT_EQ(r.tooltip, c.tooltip);
    ASSERT_EQ(r.menu.size(), 5u);
    EXPECT_EQ(r.menu[2], c.pause_label);
    EXPECT_EQ(f.tasks.spawned, 1) << "the scheduler starts once";
    EXPECT_TRUE(f.shell.main.is_visible());
  }
}

TEST(TrayState, UpdateFollowsAChangeAndStopsWithoutAnIcon) {
  Fixture f(configured(LastStatus::kOk));
  // Before setup there is no icon, so the update returns without creating one.
  lib::update_tray(f.app);  // no icon yet: nothing happens
  EXPECT_FALSE(f.tray->snapshot().created);
  ASSERT_TRUE(lib::setup_app(f.app).ok());
  EXPECT_EQ(f.tray->snapshot().menu, kMenu);
  f.runtime.running = true;
  lib::update_tray(f.app);
  EXPECT_EQ(test::disc_colour(f.tray->snapshot().icon), "#E0AF68");
  EXPECT_EQ(f.tray->snapshot().tooltip, "Zarvo Backup — backing up…");
}

TEST(TrayState, ImageByColour) {
  const std::pair<TrayColor, const char*> cases[] = {{TrayColor::kGreen, "#3EC98E"},
                                                     {TrayColor::kYellow, "#E0AF68"},
                                                     {TrayColor::kRed, "#E06C75"}};
  for (const auto& [colour, disc] : cases) {
    const shell::RgbaImage* image = lib::tray_icon_image(colour);
    ASSERT_NE(image, nullptr) << disc;
    EXPECT_EQ(test::disc_colour(*image), disc);
    // Index 3 is the alpha of the first pixel, so the image's corner must be fully transparent.
    EXPECT_EQ(image->pixels[3], 0) << "transparent corner";
  }
}

TEST(SetupHook, HidesOnlyOnTheExactMinimizedArgument) {
  // Only an argument exactly equal to "--minimized" hides the window, in any position including
  // the first. Another letter case, a suffix, a trailing space or a stray byte does not.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"zarvo-backup", "--minimized"}, true},
      {{"--minimized"}, true},  // the program name counts too
      {{"zarvo-backup", "--Minimized"}, false},
      {{"zarvo-backup", "--minimized=1"}, false},
      {{"zarvo-backup", "--minimized "}, false},
      {{"zarvo-backup", "--minimized\xff"}, false},
      {{"zarvo-backup"}, false},
  };
  for (const auto& [args, hidden] : cases) {
    SCOPED_TRACE(args.back());
    Fixture f(default_config());
    f.shell.args = args;
    ASSERT_TRUE(lib::setup_app(f.app).ok());
    EXPECT_EQ(!f.shell.main.is_visible(), hidden);
  }
  // Without a main window the argument has nothing to hide, and setup still succeeds.
  Fixture without_window(default_config());
  without_window.shell.has_main = false;
  without_window.shell.args = {"x", "--minimized"};
  EXPECT_TRUE(lib::setup_app(without_window.app).ok());
}

TEST(SetupHook, FailsWhenTheIconCannotBeMade) {
  Fixture f(default_config());
  ASSERT_TRUE(lib::setup_app(f.app).ok());
  // A second icon with the same id is refused by the tray service.
  EXPECT_FALSE(lib::setup_app(f.app).ok());
}

TEST(Handlers, TrayClicksShowTheWindowOnlyOnLeftRelease) {
  using K = shell::TrayIconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::MouseButtonState;
  // Only a click released with the left button shows the window; presses, other buttons, double
  // clicks and hover events do nothing.
  const std::pair<shell::TrayIconEvent, bool> cases[] = {
      {{K::kClick, B::kLeft, S::kUp}, true},        {{K::kClick, B::kLeft, S::kDown}, false},
      {{K::kClick, B::kRight, S::kUp}, false},      {{K::kClick, B::kMiddle, S::kUp}, false},
      {{K::kDoubleClick, B::kLeft, S::kUp}, false}, {{K::kEnter, B::kLeft, S::kUp}, false},
      {{K::kMove, B::kLeft, S::kUp}, false},        {{K::kLeave, B::kLeft, S::kUp}, false},
  };
  for (const auto& [event, shows] : cases) {
    Fixture f(default_config());
    ASSERT_TRUE(lib::setup_app(f.app).ok());
    (void)f.shell.main.hide();
    f.shell.main.calls.clear();
    f.tray->snapshot().target->icon_event(event);
    const std::vector<std::string> expected =
        shows ? std::vector<std::string>{"show", "unminimize", "focus"}
              : std::vector<std::string>{};
    EXPECT_EQ(f.shell.main.calls, expected)
        << static_cast<int>(event.kind) << " " << static_cast<int>(event.button);
  }
}

TEST(Handlers, MenuItems) {
  Fixture f(default_config());
  ASSERT_TRUE(lib::setup_app(f.app).ok());
  shell::TrayEventTarget* menu = f.tray->snapshot().target;
  const int spawned = f.tasks.spawned;

  (void)f.shell.main.hide();
  menu->menu_activated("open");
  EXPECT_TRUE(f.shell.main.is_visible());

  menu->menu_activated("backup");
  EXPECT_EQ(f.tasks.spawned, spawned + 1) << "a backup task, whatever the state";

  // Pausing saves the file, relabels the menu item and emits exactly one status change event; a
  // second press undoes each.
  menu->menu_activated("pause");
  EXPECT_TRUE(config_snapshot(f.state).paused);
  EXPECT_NE(test::read_file(config_path()).find("\"paused\": true"), std::string::npos);
  EXPECT_EQ(f.tray->snapshot().menu[2], "pause:Resume");
  EXPECT_EQ(f.events.names, std::vector<std::string>{"status://changed"});
  menu->menu_activated("pause");
  EXPECT_FALSE(config_snapshot(f.state).paused);
  EXPECT_NE(test::read_file(config_path()).find("\"paused\": false"), std::string::npos);
  EXPECT_EQ(f.tray->snapshot().menu[2], "pause:Pause");

  // Ids match exactly: "Quit" and an empty id do nothing, and only "quit" asks the shell to exit,
  // with code 0.
  menu->menu_activated("Quit");
  menu->menu_activated("");
  EXPECT_TRUE(f.shell.exit_codes.empty());
  menu->menu_activated("quit");
  EXPECT_EQ(f.shell.exit_codes, std::vector<int>{0});
}

TEST(Handlers, PauseStillRefreshesWhenTheSaveFails) {
  Fixture f(default_config());
  ASSERT_TRUE(lib::setup_app(f.app).ok());
  // The configuration directory's place is taken by a file: the save fails.
  test::TempDir other;
  // A file in the configuration folder's place makes the save fail. The pause still takes effect
  // in memory, on the tray and in one status event, with no error shown.
  test::write_file(other / "zarvo-backup", "not a directory");
  test::ScopedEnv xdg("XDG_CONFIG_HOME", other.path().c_str());
  f.tray->snapshot().target->menu_activated("pause");
  EXPECT_TRUE(config_snapshot(f.state).paused);
  EXPECT_EQ(f.tray->snapshot().menu[2], "pause:Resume");
  EXPECT_EQ(f.events.names.size(), 1u);
}

TEST(Handlers, CloseRequestHidesOnlyMain) {
  test::RecordingWindow main("main"), other("about");
  shell::WindowEvent close{shell::WindowEventKind::kCloseRequested, false};
  // Closing the main window becomes hiding it, with the default close prevented. Other windows
  // close normally, and other event kinds are ignored.
  lib::on_window_event(main, close);
  EXPECT_TRUE(close.prevent_default);
  EXPECT_FALSE(main.is_visible());

  shell::WindowEvent other_close{shell::WindowEventKind::kCloseRequested, false};
  lib::on_window_event(other, other_close);
  EXPECT_FALSE(other_close.prevent_default);
  EXPECT_TRUE(other.calls.empty());

  shell::WindowEvent something{shell::WindowEventKind::kOther, false};
  test::RecordingWindow shown("main");
  lib::on_window_event(shown, something);
  EXPECT_FALSE(something.prevent_default);
  EXPECT_TRUE(shown.calls.empty());
}

class RecordingResponder final : public shell::Responder {
 public:
  // All three outcomes go into one list, a rejection as an object holding the error, so each
  // answer can be inspected as JSON.
  void resolve(const shell::Json& value) override { answers.push_back(value); }
  void resolve_json_text(std::string text) override { answers.push_back(shell::Json::parse(text)); }
  void reject(const std::string& error) override { answers.push_back({{"error", error}}); }
  std::vector<shell::Json> answers;
};

TEST(Commands, ServesGetStatusByItsExactName) {
  AppConfig c = configured(LastStatus::kOk, Schedule::kManual);
  c.paused = true;
  Fixture f(c);
  // Names must match exactly: a different case, a trailing space or a prefix is not handled, and
  // no answer is sent.
  for (const char* name : {"Get_status", "get_status ", "get_config_", "", "get_statu"}) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(lib::invoke_handler(f.app, {name, shell::Json::object(), "main", responder}))
        << name;
    EXPECT_TRUE(responder->answers.empty()) << name;
  }
  auto responder = std::make_shared<RecordingResponder>();
  // Extra arguments are ignored. next_run is null because the schedule is manual, and the tray is
  // green because the last run was good, paused or not.
  ASSERT_TRUE(lib::invoke_handler(f.app, {"get_status", {{"extra", 1}}, "main", responder}));
  ASSERT_EQ(responder->answers.size(), 1u);
  const shell::Json& status = responder->answers[0];
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["last_status"], "ok");
  EXPECT_TRUE(status["next_run"].is_null());
  EXPECT_EQ(status["schedule"], "manual");
  EXPECT_EQ(status["tray"], "green");
  // The reply keeps the record's key order, byte for byte what the engine writes.
  EXPECT_EQ(status.dump(), to_compact_json(status_to_json(build_status(f.app.engine))));
}

}  // namespace
}  // namespace zarvo
