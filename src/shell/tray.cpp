#include "shell/tray.h"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <set>
#include <utility>

#include "common/log.h"
#include "platform/glib_ptr.h"

namespace zarvo::shell {

namespace {

bool valid_utf8(std::string_view s) { return g_utf8_validate(s.data(), s.size(), nullptr); }

template <typename T>
using GPtr = platform::GObjectPtr<T>;

GPtr<GdkPixbuf> to_pixbuf(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                            image.height, image.width * 4);
  g_bytes_unref(bytes);
  return GPtr<GdkPixbuf>(pb);
}

// A GtkMenu of the items; each activation reports the item's id to `target`.
GtkWidget* build_gtk_menu(const TrayMenu& menu, TrayEventTarget& target) {
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const TrayMenuItem& item : menu.items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.accelerator->c_str(), &key, &mods);
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      }
      struct Activation {
        TrayEventTarget* target;
        std::string id;
      };
      auto* data = new Activation{&target, item.id};
      g_signal_connect_data(
          widget, "activate",
          // Main thread: GTK delivers the activation.
          G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* a = static_cast<Activation*>(p);
            a->target->menu_activated(a->id);
          }),
          data, [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
  }
  gtk_widget_show_all(gtk_menu);
  return GTK_WIDGET(g_object_ref_sink(gtk_menu));
}

// ---- app indicator, resolved at run time ----

struct IndicatorApi {
  void* lib = nullptr;
  std::string name;
  void* (*indicator_new)(const char* id, const char* icon, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon, const char* desc) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::optional<IndicatorApi> load_indicator_api() {
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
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
    dlclose(lib);
  }
  return std::nullopt;
}

// The indicator takes icons by file name, so each image is written as a PNG into a private
// directory (mode 0700) under the user's runtime directory. Every change gets a new file
// name, since the indicator's host caches icons by name.
class IndicatorIcon final : public TrayPlatformIcon {
 public:
  IndicatorIcon(const IndicatorApi& api, std::string dir) : api_(api), dir_(std::move(dir)) {}
  ~IndicatorIcon() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    if (!icon_path_.empty()) g_unlink(icon_path_.c_str());
    g_rmdir(dir_.c_str());
  }

  Status init(const TrayIconOptions& options, TrayEventTarget& target) {
    target_ = &target;
    auto path = write_icon(options.icon);
    if (!path.ok()) return make_error(path.error());
    indicator_ = api_.indicator_new(options.id.c_str(), path->c_str(), kCategoryApplicationStatus);
    if (!indicator_) return make_error("the tray indicator could not be created");
    icon_path_ = *path;
    api_.set_status(indicator_, kStatusActive);
    if (auto s = set_tooltip(options.tooltip); !s.ok()) return s;
    return set_menu(options.menu);
  }

  Status set_icon(const RgbaImage& image) override {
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
    std::string path = dir_ + "/icon-" + std::to_string(++serial_) + ".png";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pb.get(), path.c_str(), "png", &error, nullptr)) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      return make_error("the tray image could not be written: " + message);
    }
    return path;
  }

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
    std::string tmpl = std::string(g_get_user_runtime_dir()) + "/zarvo-tray-XXXXXX";
    if (!g_mkdtemp_full(tmpl.data(), 0700)) {
      return make_error("the tray's icon directory could not be created: " +
                        std::string(g_strerror(errno)));
    }
    auto icon = std::make_unique<IndicatorIcon>(api_, tmpl);
    if (auto s = icon->init(options, target); !s.ok()) return make_error(s.error());
    return std::unique_ptr<TrayPlatformIcon>(std::move(icon));
  }

 private:
  IndicatorApi api_;
};

// ---- GtkStatusIcon, when no indicator library loads ----

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon final : public TrayPlatformIcon {
 public:
  StatusIcon(bool menu_on_left_click, TrayEventTarget& target)
      : menu_on_left_click_(menu_on_left_click), target_(target) {}
  ~StatusIcon() override {
    if (icon_) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      g_object_unref(icon_);
    }
    if (menu_) g_object_unref(menu_);
  }

  Status init(const TrayIconOptions& options) {
    GPtr<GdkPixbuf> pb = to_pixbuf(options.icon);
    if (!pb) return make_error("the tray image is empty or malformed");
    icon_ = gtk_status_icon_new_from_pixbuf(pb.get());
    gtk_status_icon_set_title(icon_, options.id.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusIcon::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusIcon::on_button), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    if (auto s = set_tooltip(options.tooltip); !s.ok()) return s;
    return set_menu(options.menu);
  }

  Status set_icon(const RgbaImage& image) override {
    GPtr<GdkPixbuf> pb = to_pixbuf(image);
    if (!pb) return make_error("the tray image is empty or malformed");
    gtk_status_icon_set_from_pixbuf(icon_, pb.get());
    return {};
  }
  Status set_tooltip(const std::string& tooltip) override {
    gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
    return {};
  }
  Status set_menu(const TrayMenu& menu) override {
    GtkWidget* gtk_menu = build_gtk_menu(menu, target_);
    if (menu_) g_object_unref(menu_);
    menu_ = gtk_menu;
    return {};
  }

 private:
  // Main thread: GTK delivers the button events of the status icon.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* e, gpointer p) {
    auto* self = static_cast<StatusIcon*>(p);
    TrayIconEvent event;
    event.button = e->button == 1   ? MouseButton::kLeft
                   : e->button == 2 ? MouseButton::kMiddle
                                    : MouseButton::kRight;
    if (e->type == GDK_2BUTTON_PRESS) {
      event.kind = TrayIconEvent::Kind::kDoubleClick;
    } else if (e->type == GDK_BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE) {
      event.kind = TrayIconEvent::Kind::kClick;
      event.state = e->type == GDK_BUTTON_PRESS ? MouseButtonState::kDown : MouseButtonState::kUp;
    } else {
      return FALSE;
    }
    bool popup = e->type == GDK_BUTTON_RELEASE &&
                 (event.button == MouseButton::kRight ||
                  (event.button == MouseButton::kLeft && self->menu_on_left_click_));
    if (popup && self->menu_) {
      gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(e));
    }
    self->target_.icon_event(event);
    return TRUE;
  }

  bool menu_on_left_click_;
  TrayEventTarget& target_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

class StatusIconBackend final : public TrayBackend {
 public:
  Result<std::unique_ptr<TrayPlatformIcon>> create(const TrayIconOptions& options,
                                                   TrayEventTarget& target) override {
    auto icon = std::make_unique<StatusIcon>(options.menu_on_left_click, target);
    if (auto s = icon->init(options); !s.ok()) return make_error(s.error());
    return std::unique_ptr<TrayPlatformIcon>(std::move(icon));
  }
};

}  // namespace

Result<TrayMenuItem> make_menu_item(std::string id, std::string label, bool enabled,
                                    std::optional<std::string> accelerator) {
  if (id.empty()) return make_error("a menu item needs an id");
  if (!valid_utf8(id) || !valid_utf8(label)) return make_error("a menu item's text is not UTF-8");
  if (accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator->c_str(), &key, &mods);
    if (key == 0 && mods == 0) return make_error("invalid accelerator: " + *accelerator);
  }
  return TrayMenuItem{std::move(id), std::move(label), enabled, std::move(accelerator), false};
}

TrayMenuItem menu_separator() {
  TrayMenuItem item;
  item.separator = true;
  return item;
}

Result<TrayMenu> make_menu(std::vector<TrayMenuItem> items) {
  std::set<std::string_view> ids;
  for (const TrayMenuItem& item : items) {
    if (!item.separator && !ids.insert(item.id).second) {
      return make_error("duplicate menu item id: " + item.id);
    }
  }
  return TrayMenu{std::move(items)};
}

Result<RgbaImage> decode_image(const std::uint8_t* data, std::size_t size) {
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), data, size, &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return make_error("the image could not be decoded: " + message);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded || gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
    return make_error("the image could not be decoded");
  }
  // add_alpha gives a new RGBA copy in every case (already RGBA included).
  GPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return make_error("the image could not be decoded");
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.pixels.resize(row * image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + row * y, pixels + static_cast<std::size_t>(stride) * y, row);
  }
  return image;
}

std::unique_ptr<TrayBackend> make_system_tray_backend() {
  if (auto api = load_indicator_api()) {
    log::lib()->info("tray: using {}", api->name);
    return std::make_unique<IndicatorBackend>(std::move(*api));
  }
  log::lib()->info("tray: no app indicator library; using a status icon");
  return std::make_unique<StatusIconBackend>();
}

Status TrayIcon::set_icon(const RgbaImage& image) { return platform_->set_icon(image); }
Status TrayIcon::set_tooltip(const std::string& tooltip) {
  if (!valid_utf8(tooltip)) return make_error("the tooltip is not UTF-8");
  return platform_->set_tooltip(tooltip);
}
Status TrayIcon::set_menu(const TrayMenu& menu) { return platform_->set_menu(menu); }

void TrayIcon::menu_activated(const std::string& item_id) {
  if (on_menu_) on_menu_(*this, item_id);
}
void TrayIcon::icon_event(const TrayIconEvent& event) {
  if (on_icon_) on_icon_(*this, event);
}

TrayService::TrayService(std::unique_ptr<TrayBackend> backend) : backend_(std::move(backend)) {}
TrayService::~TrayService() = default;

Result<TrayIcon*> TrayService::create(TrayIconOptions options) {
  if (options.id.empty()) return make_error("a tray icon needs an id");
  if (icons_.count(options.id)) return make_error("a tray icon with this id exists: " + options.id);
  if (options.icon.width <= 0 || options.icon.height <= 0) {
    return make_error("a tray icon needs an image");
  }
  if (!valid_utf8(options.tooltip)) return make_error("the tooltip is not UTF-8");
  std::unique_ptr<TrayIcon> icon(new TrayIcon());
  icon->id_ = options.id;
  icon->on_menu_ = std::move(options.on_menu_event);
  icon->on_icon_ = std::move(options.on_icon_event);
  auto platform = backend_->create(options, *icon);
  if (!platform.ok()) return make_error(platform.error());
  icon->platform_ = std::move(*platform);
  TrayIcon* raw = icon.get();
  icons_.emplace(raw->id_, std::move(icon));
  return raw;
}

TrayIcon* TrayService::find(std::string_view id) {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second.get();
}

}  // namespace zarvo::shell
