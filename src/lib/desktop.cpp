#include "lib/desktop.h"

#include <glib.h>

#include <optional>
#include <utility>

#include "backup/backup_run.h"
#include "config/config.h"
#include "lib/manifest.h"
#include "scheduler/scheduler.h"

namespace zarvo::lib {

namespace {

// Whether the calling thread runs the GTK main loop (it owns the default main context then).
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Main thread: applies one refresh to the tray icon, if there is one. Every failure is
// dropped: the tray is secondary to whatever changed the state.
void apply_tray_state(const App& app, TrayColor colour, bool configured, bool paused) {
  shell::TrayIcon* icon = app.trays ? app.trays->find(kTrayId) : nullptr;
  if (!icon) return;
  if (const shell::RgbaImage* image = tray_icon_image(colour)) (void)icon->set_icon(*image);
  (void)icon->set_tooltip(std::string(tray_tooltip(colour, configured)));
  if (auto menu = build_tray_menu(app, paused); menu.ok()) (void)icon->set_menu(*menu);
}

std::optional<shell::RgbaImage> decode_tray_png(TrayColor colour) {
  const std::string_view png = tray_png(colour);
  auto image = shell::decode_image(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  if (!image.ok()) return std::nullopt;
  return std::move(*image);
}

}  // namespace

const shell::RgbaImage* tray_icon_image(TrayColor colour) {
  // Indexed by the colour's value; the images never change, so every refresh shares them.
  static const std::optional<shell::RgbaImage> images[] = {decode_tray_png(TrayColor::kRed),
                                                           decode_tray_png(TrayColor::kGreen),
                                                           decode_tray_png(TrayColor::kYellow)};
  const std::optional<shell::RgbaImage>& image = images[static_cast<std::size_t>(colour)];
  return image ? &*image : nullptr;
}

std::string_view tray_tooltip(TrayColor colour, bool configured) {
  switch (colour) {
    case TrayColor::kGreen:
      return "Zarvo Backup — up to date";
    case TrayColor::kYellow:
      return "Zarvo Backup — backing up…";
    case TrayColor::kRed:
      break;
  }
  return configured ? "Zarvo Backup — attention needed" : "Zarvo Backup — setup required";
}

Result<shell::TrayMenu> build_tray_menu(const App&, bool paused) {
  std::vector<shell::TrayMenuItem> items;
  const std::pair<const char*, const char*> entries[] = {
      {"open", "Open"}, {"backup", "Backup Now"}, {"pause", paused ? "Resume" : "Pause"}};
  for (const auto& [id, label] : entries) {
    auto item = shell::make_menu_item(id, label, true, std::nullopt);
    if (!item.ok()) return make_error(item.error());
    items.push_back(std::move(*item));
  }
  items.push_back(shell::menu_separator());
  auto quit = shell::make_menu_item("quit", "Quit", true, std::nullopt);
  if (!quit.ok()) return make_error(quit.error());
  items.push_back(std::move(*quit));
  return shell::make_menu(std::move(items));
}

void update_tray(const App& app) {
  // One copy for colour, tooltip and menu, read through the same record that emit_status
  // sends, so that they agree with it and with each other.
  const StatusPayload status = build_status(app.engine);
  if (on_main_thread()) {
    apply_tray_state(app, status.tray, status.configured, status.paused);
    return;
  }
  app.shell->run_on_main(
      // Main thread: the tray is GTK's.
      [app, colour = status.tray, configured = status.configured, paused = status.paused] {
        apply_tray_state(app, colour, configured, paused);
      });
}

bool started_minimized(const std::vector<std::string>& arguments) {
  for (const std::string& arg : arguments) {
    if (arg == kMinimizedArg) return true;
  }
  return false;
}

Status setup_app(const App& app) {
  const StatusPayload status = build_status(app.engine);
  auto menu = build_tray_menu(app, status.paused);
  if (!menu.ok()) return make_error(menu.error());

  const shell::RgbaImage* image = tray_icon_image(status.tray);
  shell::TrayIconOptions options;
  options.id = std::string(kTrayId);
  options.icon = image ? *image : window_icon();
  options.tooltip = "Zarvo Backup";
  options.menu = std::move(*menu);
  options.menu_on_left_click = false;
  // Main thread: the tray service delivers both.
  options.on_menu_event = [app](shell::TrayIcon&, const std::string& id) {
    on_menu_event(app, id);
  };
  options.on_icon_event = [app](shell::TrayIcon& icon, const shell::TrayIconEvent& event) {
    on_tray_icon_event(app, icon, event);
  };
  auto icon = app.trays->create(std::move(options));
  if (!icon.ok()) return make_error(icon.error());

  update_tray(app);

  if (started_minimized(app.shell->arguments())) {
    if (shell::Window* window = app.shell->window(kMainWindow)) (void)window->hide();
  }

  // Worker thread: the scheduler never returns.
  app.shell->tasks().spawn([engine = app.engine] { scheduler_loop(engine); });
  return {};
}

void on_menu_event(const App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "backup") {
    backup_now_task(app.engine);
  } else if (item_id == "pause") {
    const bool paused = config_snapshot(*app.engine.config).paused;
    // A failed save is logged and keeps the new value in memory; tray and status follow it.
    (void)update_config(*app.engine.config, [paused](AppConfig& c) { c.paused = !paused; });
    refresh_tray_and_status(app.engine);
  } else if (item_id == "quit") {
    app.shell->exit(0);
  }
}

void on_tray_icon_event(const App& app, shell::TrayIcon&, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::kClick &&
      event.button == shell::MouseButton::kLeft && event.state == shell::MouseButtonState::kUp) {
    show_main_window(app);
  }
}

void show_main_window(const App& app) {
  shell::Window* window = app.shell->window(kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEventKind::kCloseRequested && window.label() == kMainWindow) {
    event.prevent_default = true;
    (void)window.hide();
  }
}

}  // namespace zarvo::lib
