// The settings the shell is built with: identity, the window, what the page may call, the
// embedded page and the icons.
#include "lib/manifest.h"

#include <gtest/gtest.h>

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

TEST(Manifest, PageFilesAreTheUiFilesByteForByte) {
  const auto& files = lib::page_files();
  std::vector<std::string> keys;
  for (const auto& f : files) keys.emplace_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/index.html", "/style.css"}));
  for (const char* name : {"app.js", "index.html", "style.css"}) {
    auto served = shell::embedded_file(files, std::string("/") + name);
    ASSERT_TRUE(served) << name;
    EXPECT_EQ(*served, test::read_file(std::string(ZARVO_SOURCE_DIR) + "/ui/" + name)) << name;
  }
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
