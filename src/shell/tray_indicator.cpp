// The tray back-end of an app indicator, whose library is loaded at run time.
#include <dlfcn.h>
#include <glib/gstdio.h>

#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "shell/shell_private.h"
#include "shell/tray_private.h"

namespace zarvo::shell::detail {
namespace {

template <typename T>
using GPtr = platform::GObjectPtr<T>;

// Entry points are resolved with dlsym because the library is opened at run time rather than
// linked.
struct IndicatorApi {
  void* lib = nullptr;
  std::string name;
  void* (*indicator_new)(const char* id, const char* icon, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon, const char* desc) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

// Passed as plain ints because the library's own header is not included.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::optional<IndicatorApi> load_indicator_api() {
  // Names are tried in order; the first library that loads and has all five symbols is used.
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    // RTLD_NOW resolves the library's own symbols at once, so a broken library fails here rather
    // than on its first call.
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) continue;
    IndicatorApi api;
    api.lib = lib;
    api.name = name;
    api.indicator_new =
        reinterpret_cast<decltype(api.indicator_new)>(dlsym(lib, "app_indicator_new"));
    api.set_status =
        reinterpret_cast<decltype(api.set_status)>(dlsym(lib, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<decltype(api.set_menu)>(dlsym(lib, "app_indicator_set_menu"));
    api.set_icon_full =
        reinterpret_cast<decltype(api.set_icon_full)>(dlsym(lib, "app_indicator_set_icon_full"));
    api.set_title =
        reinterpret_cast<decltype(api.set_title)>(dlsym(lib, "app_indicator_set_title"));
    if (api.indicator_new && api.set_status && api.set_menu && api.set_icon_full && api.set_title) {
      return api;
    }
    // A library missing any symbol is closed, and the next name is tried.
    dlclose(lib);
  }
  return std::nullopt;
}

// The indicator takes icons by file name, so each image is written as a PNG into a private
// directory of this run. Every change gets a new file name, since the indicator's host caches
// icons by name.
class IndicatorIcon final : public TrayPlatformIcon {
 public:
  IndicatorIcon(const IndicatorApi& api, std::string dir) : api_(api), dir_(std::move(dir)) {}
  // The indicator is released before the menu, then the current icon file and the run directory
  // are removed.
  ~IndicatorIcon() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    if (!icon_path_.empty()) g_unlink(icon_path_.c_str());
    g_rmdir(dir_.c_str());
  }

  Status init(const TrayIconOptions& options, TrayEventTarget& target) {
    // Set first because set_menu, called at the end, builds the menu against it.
    target_ = &target;
    auto path = write_icon(options.icon);
    if (!path.ok()) return make_error(path.error());
    indicator_ = api_.indicator_new(options.id.c_str(), path->c_str(), kCategoryApplicationStatus);
    if (!indicator_) return make_error("the tray indicator could not be created");
    // The path is recorded only after the indicator exists, so a later set_icon deletes this first
    // file.
    icon_path_ = *path;
    // Marked active so that hosts display it.
    api_.set_status(indicator_, kStatusActive);
    if (auto s = set_tooltip(options.tooltip); !s.ok()) return s;
    return set_menu(options.menu);
  }

  Status set_icon(const RgbaImage& image) override {
    // The new file is written and handed over before the old one is unlinked, so the indicator
    // never names a deleted file.
    auto path = write_icon(image);
    if (!path.ok()) return make_error(path.error());
    api_.set_icon_full(indicator_, path->c_str(), "");
    if (!icon_path_.empty()) g_unlink(icon_path_.c_str());
    icon_path_ = *path;
    return {};
  }

  // The indicator has no tooltip; its title is what hosts show in its place.
  Status set_tooltip(const std::string& tooltip) override {
    api_.set_title(indicator_, tooltip.c_str());
    return {};
  }

  Status set_menu(const TrayMenu& menu) override {
    // The new menu replaces the old one in the indicator before our reference to the old one is
    // dropped.
    GtkWidget* gtk_menu = build_gtk_menu(menu, *target_);
    api_.set_menu(indicator_, GTK_MENU(gtk_menu));
    if (menu_) g_object_unref(menu_);
    menu_ = gtk_menu;
    return {};
  }

 private:
  Result<std::string> write_icon(const RgbaImage& image) {
    GPtr<GdkPixbuf> pb = to_pixbuf(image);
    if (!pb) return make_error("the tray image is empty or malformed");
    // The serial gives icon-1.png, then icon-2.png, and so on; the file name changes each time to
    // avoid the host's cache.
    std::string path = dir_ + "/icon-" + std::to_string(++serial_) + ".png";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pb.get(), path.c_str(), "png", &error, nullptr)) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      return make_error("the tray image could not be written: " + message);
    }
    return path;
  }

  // A reference into the backend's IndicatorApi, so the backend must outlive every icon it
  // creates.
  const IndicatorApi& api_;
  std::string dir_;
  std::string icon_path_;
  unsigned serial_ = 0;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  TrayEventTarget* target_ = nullptr;
};

class IndicatorBackend final : public TrayBackend {
 public:
  explicit IndicatorBackend(IndicatorApi api) : api_(std::move(api)) {}
  Result<std::unique_ptr<TrayPlatformIcon>> create(const TrayIconOptions& options,
                                                   TrayEventTarget& target) override {
    // Each icon gets its own directory for its PNG files.
    auto dir = make_run_dir("zarvo-tray-");
    if (!dir) return make_error("the tray's icon directory could not be created: " + dir.error());
    auto icon = std::make_unique<IndicatorIcon>(api_, *dir);
    // If init fails, the icon is destroyed, and its destructor removes the directory again.
    if (auto s = icon->init(options, target); !s.ok()) return make_error(s.error());
    return std::unique_ptr<TrayPlatformIcon>(std::move(icon));
  }

 private:
  IndicatorApi api_;
};

}  // namespace

std::unique_ptr<TrayBackend> make_indicator_backend() {
  auto api = load_indicator_api();
  // A null backend tells make_system_tray_backend to fall back to the status icon.
  if (!api) return nullptr;
  log::lib()->info("tray: using {}", api->name);
  return std::make_unique<IndicatorBackend>(std::move(*api));
}

}  // namespace zarvo::shell::detail
