// The settings the shell is built with: identity, the window, what the page may call, the
// embedded page and the icons.
#include "lib/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "shell/shell.h"
#include "test_support.h"

namespace zarvo {
namespace {

TEST(Manifest, SemanticVersion) {
  auto v = lib::parse_semantic_version("1.0.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 0u);
  auto full = lib::parse_semantic_version("2.10.3-rc.1+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->minor, 10u);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.7");
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1..0",
                          "v1.0.0", "1.0.0+", "1.0.0-a..b", "1.0.x", "1.0.0 ", "-1.0.0"}) {
    EXPECT_FALSE(lib::parse_semantic_version(bad)) << bad;
  }
}

TEST(Manifest, SettingsRecord) {
  auto settings = lib::build_settings(lib::page_files());
  ASSERT_TRUE(settings.ok()) << settings.error();
  const shell::AppSettings& app = settings->app;
  EXPECT_EQ(app.product_name, "Zarvo Backup");
  EXPECT_EQ(app.version, "1.0.0");
  EXPECT_EQ(app.identifier, "com.zarvo.backup");
  ASSERT_EQ(app.windows.size(), 1u);
  const shell::WindowSettings& w = app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Zarvo Backup");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1040, 720));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(820, 560));
  EXPECT_EQ(std::vector<int>({w.background.r, w.background.g, w.background.b, w.background.a}),
            std::vector<int>({15, 17, 23, 255}));
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.centered);

  ASSERT_TRUE(app.window_icon.has_value());
  EXPECT_EQ(app.window_icon->width, 32);
  EXPECT_EQ(app.window_icon->height, 32);
  EXPECT_EQ(app.window_icon->pixels.size(), 4096u);

  const lib::PackageDescription& p = settings->package;
  EXPECT_EQ(p.name, "Zarvo Backup");
  EXPECT_EQ(p.version, "1.0.0");
  EXPECT_EQ(p.authors, std::vector<std::string_view>{"Zarvo Zazir"});
  EXPECT_EQ(p.description, "Zarvo Backup — cross-platform desktop backup client");
  EXPECT_EQ(p.package_name, "zarvo-backup");
}

TEST(Manifest, CapabilityGrantsTheListedOperationsToMainOnly) {
  const shell::Capability cap = lib::main_capability();
  for (const char* granted :
       {"app.name",          "app.version",       "app.identifier",    "event.listen",
        "event.unlisten",    "event.emit",        "window.show",       "window.hide",
        "window.close",      "window.set_focus",  "window.center",     "window.is_visible",
        "window.is_focused", "window.inner_size", "window.outer_size", "window.scale_factor",
        "window.title",      "autostart.enable",  "dialog.message",    "opener.open_path",
        "tray.set_tooltip",  "path.join"}) {
    EXPECT_TRUE(shell::capability_allows(cap, granted, "main")) << granted;
    EXPECT_FALSE(shell::capability_allows(cap, granted, "other")) << granted;
    EXPECT_FALSE(shell::capability_allows(cap, granted, "main2")) << granted;
  }
  for (const char* refused :
       {"window.set_size", "window.set_title", "window.set_position", "window.set_decorations",
        "window.create", "webview.create_webview", "process.spawn", "process.execute",
        "process.kill", "process.write", "log.log", "app.hide", "app.show", "app.set_theme"}) {
    EXPECT_FALSE(shell::capability_allows(cap, refused, "main")) << refused;
  }
  for (const auto& [operation, windows] : cap) {
    EXPECT_EQ(windows, std::vector<std::string>{"main"}) << operation;
  }
}

// Granted to the page of `main` and not carried out by this shell: a call is answered with
// the shell's "not found". Every other granted operation is one the shell serves.
const std::set<std::string> kGrantedNotServed = {"app.shell_version",
                                                 "app.bundle_type",
                                                 "app.supports_multiple_windows",
                                                 "app.register_listener",
                                                 "app.remove_listener",
                                                 "event.emit_to",
                                                 "autostart.enable",
                                                 "autostart.disable",
                                                 "autostart.is_enabled",
                                                 "dialog.message",
                                                 "dialog.open",
                                                 "dialog.save",
                                                 "opener.open_path",
                                                 "opener.open_url",
                                                 "image.new",
                                                 "image.from_bytes",
                                                 "image.from_path",
                                                 "image.rgba",
                                                 "image.size",
                                                 "menu.new",
                                                 "menu.create_default",
                                                 "menu.append",
                                                 "menu.prepend",
                                                 "menu.insert",
                                                 "menu.remove",
                                                 "menu.remove_at",
                                                 "menu.items",
                                                 "menu.get",
                                                 "menu.popup",
                                                 "menu.set_as_app_menu",
                                                 "menu.set_as_window_menu",
                                                 "menu.set_as_help_menu_for_nsapp",
                                                 "menu.set_as_windows_menu_for_nsapp",
                                                 "menu.text",
                                                 "menu.set_text",
                                                 "menu.is_enabled",
                                                 "menu.set_enabled",
                                                 "menu.is_checked",
                                                 "menu.set_checked",
                                                 "menu.set_accelerator",
                                                 "menu.set_icon",
                                                 "path.resolve_directory",
                                                 "path.resolve",
                                                 "path.normalize",
                                                 "path.join",
                                                 "path.dirname",
                                                 "path.extname",
                                                 "path.basename",
                                                 "path.is_absolute",
                                                 "resources.close",
                                                 "tray.new",
                                                 "tray.get_by_id",
                                                 "tray.remove_by_id",
                                                 "tray.set_icon",
                                                 "tray.set_menu",
                                                 "tray.set_tooltip",
                                                 "tray.set_title",
                                                 "tray.set_visible",
                                                 "tray.set_temp_dir_path",
                                                 "tray.set_icon_as_template",
                                                 "tray.set_icon_with_as_template",
                                                 "tray.set_show_menu_on_left_click",
                                                 "webview.get_all_webviews",
                                                 "webview.webview_position",
                                                 "webview.webview_size",
                                                 "webview.internal_toggle_devtools",
                                                 "window.get_all_windows",
                                                 "window.internal_toggle_maximize",
                                                 "window.inner_position",
                                                 "window.outer_position",
                                                 "window.theme",
                                                 "window.cursor_position",
                                                 "window.current_monitor",
                                                 "window.primary_monitor",
                                                 "window.monitor_from_point",
                                                 "window.available_monitors",
                                                 "window.activity_name",
                                                 "window.scene_identifier",
                                                 "window.is_fullscreen",
                                                 "window.is_minimized",
                                                 "window.is_maximized",
                                                 "window.is_decorated",
                                                 "window.is_resizable",
                                                 "window.is_maximizable",
                                                 "window.is_minimizable",
                                                 "window.is_closable",
                                                 "window.is_enabled",
                                                 "window.is_always_on_top"};

TEST(Manifest, CapabilityAndTheShellsOperationsAgree) {
  const shell::Capability cap = lib::main_capability();
  std::set<std::string> granted;
  for (const auto& [operation, windows] : cap) granted.insert(operation);
  const std::vector<std::string> served = shell::served_shell_operations();
  ASSERT_FALSE(served.empty());

  std::set<std::string> expected = kGrantedNotServed;
  for (const std::string& operation : served) {
    EXPECT_TRUE(granted.count(operation)) << operation << " is served but not granted";
    EXPECT_FALSE(kGrantedNotServed.count(operation)) << operation << " is served";
    expected.insert(operation);
  }
  EXPECT_EQ(granted, expected);
}

TEST(Manifest, PageFilesAreTheUiFilesByteForByte) {
  const auto& files = lib::page_files();
  std::vector<std::string> keys;
  for (const auto& f : files) keys.emplace_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/index.html", "/style.css"}));
  for (const char* name : {"index.html", "style.css"}) {
    auto served = shell::embedded_file(files, std::string("/") + name);
    ASSERT_TRUE(served) << name;
    EXPECT_EQ(*served, test::read_file(std::string(ZARVO_SOURCE_DIR) + "/ui/" + name)) << name;
  }
  // The script is the page folder's app.js, which holds every section of ui/js.
  auto script = shell::embedded_file(files, "/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, test::read_file(std::string(ZARVO_PAGE_DIR) + "/app.js"));
  int sections = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZARVO_SOURCE_DIR) + "/ui/js")) {
    ++sections;
    EXPECT_NE(script->find(test::read_file(entry.path().string())), std::string::npos)
        << entry.path();
  }
  EXPECT_GT(sections, 1);
  EXPECT_FALSE(shell::embedded_file(files, "/missing.js"));
}

TEST(Manifest, TrayImagesAreTheIconFiles) {
  const std::pair<TrayColor, const char*> cases[] = {
      {TrayColor::kGreen, "green"}, {TrayColor::kYellow, "yellow"}, {TrayColor::kRed, "red"}};
  for (const auto& [colour, name] : cases) {
    EXPECT_EQ(std::string(lib::tray_png(colour)),
              test::read_file(std::string(ZARVO_SOURCE_DIR) + "/icons/tray-" + name + ".png"));
  }
}

}  // namespace
}  // namespace zarvo
