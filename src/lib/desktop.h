// The desktop side of the program: the setup hook, the tray icon with its menu, and what the
// window does on close. The handlers run on the GTK main thread; update_tray on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/app_handle.h"
#include "lib/app.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "status/status.h"

namespace zarvo::lib {

inline constexpr std::string_view kTrayId = "zarvo-tray";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMinimizedArg = "--minimized";

// Whether "--minimized" is among the arguments, exactly.
bool started_minimized(const std::vector<std::string>& arguments);

// The setup hook: tray icon and menu, hiding on "--minimized", the scheduler. Main thread.
Status setup_app(const App& app);

// Refreshes icon, tooltip and menu from one copy of the current state. Any thread: the change
// itself is carried to the main thread.
void update_tray(const App& app);

// The engine's tray refresher: update_tray of `app`. Any thread.
class AppTray final : public TrayRefresher {
 public:
  void update_tray() override { lib::update_tray(app); }
  App app;
};

// The tray image of a colour, decoded on first use and kept; null when it cannot be decoded.
const shell::RgbaImage* tray_icon_image(TrayColor colour);
std::string_view tray_tooltip(TrayColor colour, bool configured);
Result<shell::TrayMenu> build_tray_menu(const App& app, bool paused);

// Main thread: the tray menu's handler.
void on_menu_event(const App& app, const std::string& item_id);
// Main thread: clicks and pointer events on the tray icon.
void on_tray_icon_event(const App& app, shell::TrayIcon& icon, const shell::TrayIconEvent& event);
void show_main_window(const App& app);
// Main thread: a close request on `main` hides it instead.
void on_window_event(shell::Window& window, shell::WindowEvent& event);

}  // namespace zarvo::lib
