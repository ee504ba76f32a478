// The tray service: menu and image building, the registry of icons with their events, and
// the system backend (the app indicator loaded at run time) on a virtual display.
#include "shell/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "test_support.h"

namespace zarvo::shell {
namespace {

// Builds a w-by-h RGBA image in which every byte is 200, four bytes per pixel. The size_t cast
// keeps the product from being computed in int. For example, solid(16, 16) holds 1024 bytes.
RgbaImage solid(int w, int h) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 200)};
  return image;
}

// Runs make_menu_item over a table of accepted and refused inputs, then checks make_menu on ids.
// Two separators in a row are accepted and all four items are kept, while a menu listing item a
// twice is refused.
TEST(TrayMenu, ItemsAndMenus) {
  struct Case {
    const char* name;
    std::string id, label;
    std::optional<std::string> accelerator;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "open", "Open", std::nullopt, true},
      {"accelerator", "quit", "Quit", "<Control>q", true},
      {"empty label", "x", "", std::nullopt, true},
      {"empty id", "", "Open", std::nullopt, false},
      {"label not UTF-8", "x", "Op\xc3", std::nullopt, false},
      {"id not UTF-8", "\xff", "Open", std::nullopt, false},
      {"bad accelerator", "x", "X", "<Nonsense>", false},
  };
  for (const Case& c : cases) {
    // Every item here is built with enabled set to false, so each accepted case must report
    // enabled false and no separator. The refused cases are an empty id, a label or id the case
    // names mark as not UTF-8, and an accelerator string the builder rejects.
    auto item = make_menu_item(c.id, c.label, false, c.accelerator);
    EXPECT_EQ(item.ok(), c.ok) << c.name;
    if (item.ok()) {
      EXPECT_EQ(item->label, c.label);
      EXPECT_FALSE(item->enabled);
      EXPECT_FALSE(item->separator);
    }
  }
  // Both items are enabled; only their ids matter to the make_menu checks below.
  auto a = make_menu_item("a", "A", true, std::nullopt);
  auto b = make_menu_item("b", "B", true, std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  auto menu = make_menu({*a, menu_separator(), menu_separator(), *b});
  ASSERT_TRUE(menu.ok()) << "separators share no id";
  EXPECT_EQ(menu->items.size(), 4u);
  EXPECT_FALSE(make_menu({*a, *b, *a}).ok());
}

// Decodes the bundled 32x32 PNG into RGBA, which gives 32 × 32 pixels × 4 bytes = 4096 bytes of
// pixels.
TEST(TrayImage, DecodesPngAndRefusesOtherBytes) {
  const std::string png = test::read_file(std::string(ZARVO_SOURCE_DIR) + "/icons/32x32.png");
  auto image = decode_image(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 32);
  EXPECT_EQ(image->height, 32);
  EXPECT_EQ(image->pixels.size(), 4096u);

  // Both an empty buffer, passed with size 0, and plain text must be refused.
  for (const std::string& bad : {std::string(), std::string("not an image")}) {
    EXPECT_FALSE(decode_image(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()).ok());
  }
}

// Keeps the last state shown; the test plays the platform's events through `target`.
class Backend final : public TrayBackend {
 public:
  // A platform icon that accepts any image or menu without keeping it and remembers only the last
  // tooltip. This lets the test see whether a TrayIcon change reached the platform.
  struct Icon final : TrayPlatformIcon {
    Status set_icon(const RgbaImage&) override { return {}; }
    Status set_tooltip(const std::string& t) override {
      tooltip = t;
      return {};
    }
    Status set_menu(const TrayMenu&) override { return {}; }
    std::string tooltip;
  };
  // When refuse is set, returns the error before touching target or last, so both still point at
  // the earlier icon. Otherwise it keeps the event target the service passes in, seeds the tooltip
  // from the options, and keeps a raw pointer to the icon whose ownership goes to the caller.
  Result<std::unique_ptr<TrayPlatformIcon>> create(const TrayIconOptions& options,
                                                   TrayEventTarget& t) override {
    if (refuse) return make_error("platform refused");
    target = &t;
    auto icon = std::make_unique<Icon>();
    icon->tooltip = options.tooltip;
    last = icon.get();
    return std::unique_ptr<TrayPlatformIcon>(std::move(icon));
  }
  bool refuse = false;
  // The service's receiver for platform events; the test calls it directly to play clicks and menu
  // activations.
  TrayEventTarget* target = nullptr;
  Icon* last = nullptr;
};

TEST(TrayService, CreatesFindsAndForwardsEvents) {
  // The reference is taken before the move, because after the move owned is null and only the
  // service holds the backend.
  auto owned = std::make_unique<Backend>();
  Backend& backend = *owned;
  TrayService trays(std::move(owned));

  std::vector<std::string> seen;
  TrayIconOptions options;
  options.id = "tray";
  options.icon = solid(16, 16);
  options.tooltip = "hello";
  // Both callbacks append to seen, so the order of its strings shows that each event was forwarded
  // to this icon's handlers in the order it was played.
  options.on_menu_event = [&](TrayIcon& icon, const std::string& id) {
    seen.push_back(icon.id() + " menu " + id);
  };
  options.on_icon_event = [&](TrayIcon&, const TrayIconEvent& e) {
    seen.push_back(e.kind == TrayIconEvent::Kind::kDoubleClick ? "double" : "other");
  };
  auto icon = trays.create(options);
  ASSERT_TRUE(icon.ok()) << icon.error();
  EXPECT_EQ(trays.find("tray"), *icon);
  EXPECT_EQ(trays.find("other"), nullptr);
  EXPECT_EQ(backend.last->tooltip, "hello");

  // Events enter through the target captured in create, as the platform would deliver them. The
  // menu handler receives the item id and the icon handler receives the event kind.
  backend.target->menu_activated("quit");
  backend.target->icon_event({TrayIconEvent::Kind::kDoubleClick});
  EXPECT_EQ(seen, (std::vector<std::string>{"tray menu quit", "double"}));

  EXPECT_TRUE((*icon)->set_tooltip("changed").ok());
  EXPECT_EQ(backend.last->tooltip, "changed");
  // A tooltip that the service refuses must not reach the platform icon, so the last tooltip stays
  // "changed".
  EXPECT_FALSE((*icon)->set_tooltip("bad \xc3").ok());
  EXPECT_EQ(backend.last->tooltip, "changed");

  struct Bad {
    const char* name;
    std::string id;
    RgbaImage image;
    std::string tooltip;
    bool refuse;
  };
  const Bad bad[] = {
      {"taken id", "tray", solid(4, 4), "", false},
      {"empty id", "", solid(4, 4), "", false},
      {"no image", "b", RgbaImage{}, "", false},
      {"tooltip not UTF-8", "c", solid(4, 4), "\xff", false},
      {"platform refuses", "d", solid(4, 4), "", true},
  };
  // refuse is set from each case, so only the last case fails inside the backend, and refuse is
  // still set when the loop ends.
  for (const Bad& b : bad) {
    backend.refuse = b.refuse;
    TrayIconOptions o;
    o.id = b.id;
    o.icon = b.image;
    o.tooltip = b.tooltip;
    EXPECT_FALSE(trays.create(o).ok()) << b.name;
    // A failed create must register nothing. For "taken id", find still returns the first icon;
    // for every other case find(id) stays null.
    EXPECT_EQ(trays.find(b.id), b.id == "tray" ? *icon : nullptr) << b.name;
  }
}

// The private "zarvo-tray-*" directories directly below `parent`.
std::vector<std::filesystem::path> tray_dirs(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> dirs;
  // With the error_code overload, an unreadable or missing parent gives an end iterator, so the
  // result is empty and nothing is thrown.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    if (e.path().filename().string().starts_with("zarvo-tray-")) dirs.push_back(e.path());
  }
  return dirs;
}

// Minimal accepted options: an id, a 32x32 image and a tooltip, with no menu and no handlers.
TrayIconOptions icon_options() {
  TrayIconOptions options;
  options.id = "zarvo-tray-test";
  options.icon = solid(32, 32);
  options.tooltip = "Tray";
  return options;
}

// Two unusable XDG_RUNTIME_DIR values are tried: a path that does not exist and a regular file. In
// both, the system backend must place its icon folder under XDG_CACHE_HOME with mode 0700. An
// application run must then remove that folder even though the TrayService is still alive.
TEST(SystemTray, IconDirectoryFallsBackToTheCacheAndGoesWithTheLoop) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir home;
  // The test never creates this path, and it later checks that the backend did not create it
  // either.
  const auto stale = home / "run-of-an-ended-session";
  const auto not_a_dir = home / "run-a-file";
  test::write_file(not_a_dir, "");
  test::ScopedEnv cache_home("XDG_CACHE_HOME", (home / "cache").c_str());
  for (const auto& runtime : {stale, not_a_dir}) {
    SCOPED_TRACE(runtime.string());
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    TrayService trays(make_system_tray_backend());
    ASSERT_TRUE(trays.create(icon_options()).ok());
    const auto dirs = tray_dirs(home / "cache");
    // Exactly one folder is expected in each pass because the first pass's folder was already
    // removed by its application run.
    ASSERT_EQ(dirs.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
    // Only the permission bits are compared: 0700 lets the owner alone read, write or enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(stale));

    // The program ends without destroying its tray: the end of the loop removes the folder.
    ShellOptions shell_options;
    shell_options.arguments = {"tray_test"};
    auto app = make_application(std::move(shell_options));
    // The setup hook asks to exit at once, so run returns after one start-up and shutdown of the
    // loop.
    app->set_setup_hook([](Application& a) -> Status {
      a.exit(0);
      return {};
    });
    ASSERT_TRUE(app->run(AppSettings{}).ok());
    EXPECT_TRUE(tray_dirs(home / "cache").empty());
  }
}

TEST(SystemTray, IndicatorWritesItsIconsPrivately) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir runtime;
  // Owner-only permissions make this runtime directory usable, unlike the fallback cases above.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  test::LogCapture log;

  TrayService trays(make_system_tray_backend());
  // The backend logs, at construction, which indicator library it loaded.
  EXPECT_TRUE(
      log.contains("info", "zarvo_backup_lib", "tray: using libayatana-appindicator3.so.1"));
  TrayIconOptions options;
  options.id = "zarvo-tray-test";
  options.icon = solid(32, 32);
  options.tooltip = "Tray";
  auto item = make_menu_item("quit", "Quit", true, "<Control>q");
  ASSERT_TRUE(item.ok());
  options.menu.items = {*item};
  auto icon = trays.create(options);
  ASSERT_TRUE(icon.ok()) << icon.error();
  // The first image is written at create and this call replaces it. The refused short buffer below
  // writes nothing, so only the second file remains.
  ASSERT_TRUE((*icon)->set_icon(solid(64, 64)).ok());
  ASSERT_TRUE((*icon)->set_tooltip("Tray again").ok());
  ASSERT_TRUE((*icon)->set_menu(options.menu).ok());
  // A 2×2 RGBA image needs 16 bytes; only three are given.
  EXPECT_FALSE((*icon)->set_icon(RgbaImage{2, 2, {1, 2, 3}}).ok()) << "short pixel buffer";

  // One private directory holding the current icon only.
  std::vector<std::filesystem::path> dirs;
  for (const auto& e : std::filesystem::directory_iterator(runtime.path())) {
    if (e.path().filename().string().starts_with("zarvo-tray-")) dirs.push_back(e.path());
  }
  ASSERT_EQ(dirs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dirs[0])) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"icon-2.png"});
  // Dispatches every pending main-context event without blocking, and stops when an iteration
  // finds nothing to dispatch.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace zarvo::shell
