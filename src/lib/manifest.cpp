/*
 * Assembles the fixed settings the shell starts with. build_settings first checks that kVersion
 * parses as a semantic version, then fills in the package description, one window labelled main,
 * the capability granting every listed shell operation to that label, the page files it is given
 * and the window icon. The version parser splits off the +build part, then the -pre part, and
 * reads the three numbers left. package_description and page_files build their values once, on
 * first call, and hand out the same object after that.
 */
#include "lib/manifest.h"

#include <charconv>

#include "common/app_identity.h"
#include "config/config.h"

#include "embedded/page_files.h"
#include "embedded/tray_green_png.h"
#include "embedded/tray_red_png.h"
#include "embedded/tray_yellow_png.h"

// Generated at build time from icons/32x32.png (see src/lib/CMakeLists.txt).
extern const unsigned char zarvo_window_icon_rgba[];
// The pixel array holds width × height × 4 bytes, with rows packed and no row padding, as the
// generating tool writes them.
extern const unsigned long zarvo_window_icon_rgba_size;
extern const int zarvo_window_icon_rgba_width, zarvo_window_icon_rgba_height;

namespace zarvo::lib {

namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
std::optional<unsigned> parse_number(std::string_view s) {
  // Leading zeros are refused before parsing: "0" passes, while "07" and "00" do not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned value = 0;
  // from_chars stops at the first non-digit, so "1a" leaves end short and is refused; a value too
  // large for unsigned fails with result_out_of_range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    // With no dot left, npos as the length takes the rest of the text.
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty part refuses "1..2", a leading ".a" and a trailing "a.", since a final dot moves
    // start to the end of the text.
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      const bool digit = c >= '0' && c <= '9';
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!digit && !alpha) return false;
      all_digits = all_digits && digit;
    }
    // Only all-digit parts are checked here: "01" fails when the flag is set, while "0a" always
    // passes.
    if (numeric_without_leading_zero && all_digits && part.size() > 1 && part[0] == '0') {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // Build is split off first, so a dash inside it stays there: "1.0.0+a-b" gives build "a-b" and
  // core "1.0.0".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
  }
  // The first dash starts the pre-release, so "1.0.0-rc-1" gives pre_release "rc-1"; both parts
  // are views into text, which must outlive the result.
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
  }
  const auto dot1 = core.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(core.substr(0, dot1));
  auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1));
  auto patch = parse_number(core.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Built on the first call; every caller then shares this one object.
const PackageDescription& package_description() {
  static const PackageDescription description{kProductName,
                                              kVersion,
                                              {"Zarvo Zazir"},
                                              "Zarvo Backup — cross-platform desktop backup client",
                                              kPackageName};
  return description;
}

shell::Capability main_capability() {
  // Grouped by service; every operation is granted to the window `main` only.
  static const char* const operations[] = {
      // application
      "app.name", "app.version", "app.identifier", "app.shell_version", "app.bundle_type",
      "app.supports_multiple_windows", "app.register_listener", "app.remove_listener",
      // events
      "event.emit", "event.emit_to", "event.listen", "event.unlisten",
      // launch at login
      "autostart.enable", "autostart.disable", "autostart.is_enabled",
      // dialogs
      "dialog.message", "dialog.open", "dialog.save",
      // opening
      "opener.open_path", "opener.open_url",
      // images
      "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
      // menus
      "menu.new", "menu.create_default", "menu.append", "menu.prepend", "menu.insert",
      "menu.remove", "menu.remove_at", "menu.items", "menu.get", "menu.popup",
      "menu.set_as_app_menu", "menu.set_as_window_menu", "menu.set_as_help_menu_for_nsapp",
      "menu.set_as_windows_menu_for_nsapp", "menu.text", "menu.set_text", "menu.is_enabled",
      "menu.set_enabled", "menu.is_checked", "menu.set_checked", "menu.set_accelerator",
      "menu.set_icon",
      // paths
      "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname",
      "path.extname", "path.basename", "path.is_absolute",
      // resources
      "resources.close",
      // tray
      "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_menu",
      "tray.set_tooltip", "tray.set_title", "tray.set_visible", "tray.set_temp_dir_path",
      "tray.set_icon_as_template", "tray.set_icon_with_as_template",
      "tray.set_show_menu_on_left_click",
      // webviews
      "webview.get_all_webviews", "webview.webview_position", "webview.webview_size",
      "webview.internal_toggle_devtools",
      // windows
      "window.get_all_windows", "window.show", "window.hide", "window.close", "window.set_focus",
      "window.center", "window.internal_toggle_maximize", "window.scale_factor",
      "window.inner_position", "window.outer_position", "window.inner_size", "window.outer_size",
      "window.title", "window.theme", "window.cursor_position", "window.current_monitor",
      "window.primary_monitor", "window.monitor_from_point", "window.available_monitors",
      "window.activity_name", "window.scene_identifier", "window.is_fullscreen",
      "window.is_minimized", "window.is_maximized", "window.is_focused", "window.is_decorated",
      "window.is_resizable", "window.is_maximizable", "window.is_minimizable", "window.is_closable",
      "window.is_visible", "window.is_enabled", "window.is_always_on_top"};
  shell::Capability capability;
  // Each operation maps to the single label "main", the label build_settings gives its only
  // window.
  for (const char* op : operations) capability[op] = {"main"};
  return capability;
}

const std::vector<shell::EmbeddedFile>& page_files() {
  // Copied from the embedded list on the first call and shared afterwards.
  static const std::vector<shell::EmbeddedFile> files = shell::embedded::page_files();
  return files;
}

shell::RgbaImage window_icon() {
  shell::RgbaImage image;
  image.width = zarvo_window_icon_rgba_width;
  image.height = zarvo_window_icon_rgba_height;
  // Copies all the bytes on every call, so each caller gets its own image.
  image.pixels.assign(zarvo_window_icon_rgba, zarvo_window_icon_rgba + zarvo_window_icon_rgba_size);
  return image;
}

std::string_view tray_png(TrayColor colour) {
  // Any value other than green or yellow falls through to the red image.
  switch (colour) {
    case TrayColor::kGreen:
      return shell::embedded::tray_green_png();
    case TrayColor::kYellow:
      return shell::embedded::tray_yellow_png();
    case TrayColor::kRed:
      break;
  }
  return shell::embedded::tray_red_png();
}

Result<Settings> build_settings(const std::vector<shell::EmbeddedFile>& files) {
  // Checked before anything is filled in, so an invalid kVersion yields only the error.
  if (!parse_semantic_version(kVersion)) {
    return make_error("the version is not a semantic version: " + std::string(kVersion));
  }
  Settings s;
  s.package = package_description();
  s.app.product_name = std::string(kProductName);
  s.app.version = std::string(kVersion);
  s.app.identifier = std::string(kAppIdentifier);
  shell::WindowSettings window;
  // Matches the label main_capability maps every operation to.
  window.label = "main";
  window.page = "index.html";
  window.title = std::string(kProductName);
  window.width = 1040;
  window.height = 720;
  window.min_width = 820;
  window.min_height = 560;
  window.background = shell::Rgba{0x0f, 0x11, 0x17, 255};
  window.visible = true;
  window.centered = true;
  s.app.windows.push_back(std::move(window));
  s.app.capability = main_capability();
  // Copies the given list, which at start-up is the shared one from page_files.
  s.app.files = files;
  s.app.window_icon = window_icon();
  return s;
}

}  // namespace zarvo::lib
