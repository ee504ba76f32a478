/*
 * Checks the tray's input (menu items, menus, images) and turns it into GTK pixbufs and menus that
 * the backends use. TrayService owns every TrayIcon in a map keyed by id. Each icon receives
 * platform events through TrayEventTarget and passes them on to the handlers it was created with.
 * Setters on a TrayIcon go to the TrayPlatformIcon the backend made for it.
 * make_system_tray_backend chooses between the app indicator backend and the status icon backend.
 */
#include "shell/tray.h"

#include <cstring>
#include <set>
#include <utility>

#include "common/log.h"
#include "shell/tray_private.h"

namespace zarvo::shell {

namespace {

bool valid_utf8(std::string_view s) { return g_utf8_validate(s.data(), s.size(), nullptr); }

template <typename T>
using GPtr = platform::GObjectPtr<T>;

}  // namespace

namespace detail {

GPtr<GdkPixbuf> to_pixbuf(const RgbaImage& image) {
  // The buffer must be tightly packed RGBA: a 16x16 image needs exactly 16*16*4 = 1024 bytes,
  // otherwise null is returned.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, and the pixbuf takes its own reference, so dropping ours just
  // after is fine.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  // Rows are width*4 bytes with no padding, matching the size check above.
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                            image.height, image.width * 4);
  g_bytes_unref(bytes);
  return GPtr<GdkPixbuf>(pb);
}

GtkWidget* build_gtk_menu(const TrayMenu& menu, TrayEventTarget& target) {
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const TrayMenuItem& item : menu.items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      // The accelerator only shows on the item's label; it is not bound to any accel group here.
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
      // Each item's closure owns a heap copy of its id, freed by the destroy notify when the
      // handler goes away with the widget; `target` must outlive the menu.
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
  // gtk_menu_new gives a floating reference; sinking it hands the caller a full reference, which
  // it must unref.
  return GTK_WIDGET(g_object_ref_sink(gtk_menu));
}

}  // namespace detail

Result<TrayMenuItem> make_menu_item(std::string id, std::string label, bool enabled,
                                    std::optional<std::string> accelerator) {
  if (id.empty()) return make_error("a menu item needs an id");
  if (!valid_utf8(id) || !valid_utf8(label)) return make_error("a menu item's text is not UTF-8");
  if (accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator->c_str(), &key, &mods);
    // A string that does not parse leaves both key and modifiers zero; "<Control>q" gives a key
    // and passes.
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
  // The views point into `items`, which stays unmoved until after the loop.
  std::set<std::string_view> ids;
  for (const TrayMenuItem& item : items) {
    // Separators are skipped, so any number of them, all with empty ids, are allowed.
    if (!item.separator && !ids.insert(item.id).second) {
      return make_error("duplicate menu item id: " + item.id);
    }
  }
  return TrayMenu{std::move(items)};
}

Result<RgbaImage> decode_image(const std::uint8_t* data, std::size_t size) {
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  // The whole buffer is written and then the loader is closed, which reports truncated data;
  // either error is turned into a message.
  if (!gdk_pixbuf_loader_write(loader.get(), data, size, &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return make_error("the image could not be decoded: " + message);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // Pixbufs with other than 8 bits per sample are refused, since the copy below assumes 4 bytes
  // per pixel.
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
  // The copy goes row by row because a pixbuf's rowstride may be wider than width*4; the result is
  // tightly packed.
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + row * y, pixels + static_cast<std::size_t>(stride) * y, row);
  }
  return image;
}

std::unique_ptr<TrayBackend> make_system_tray_backend() {
  // A null result means no indicator library loaded, so the status icon backend is used.
  if (auto indicator = detail::make_indicator_backend()) return indicator;
  log::lib()->info("tray: no app indicator library; using a status icon");
  return detail::make_status_icon_backend();
}

Status TrayIcon::set_icon(const RgbaImage& image) { return platform_->set_icon(image); }
Status TrayIcon::set_tooltip(const std::string& tooltip) {
  // Only the tooltip is checked here; images and menus are checked by the backend or when they are
  // built.
  if (!valid_utf8(tooltip)) return make_error("the tooltip is not UTF-8");
  return platform_->set_tooltip(tooltip);
}
Status TrayIcon::set_menu(const TrayMenu& menu) { return platform_->set_menu(menu); }

void TrayIcon::menu_activated(const std::string& item_id) {
  // With no handler set, the event is dropped.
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
  // The icon exists before the backend is called because the backend keeps it as its event target.
  std::unique_ptr<TrayIcon> icon(new TrayIcon());
  icon->id_ = options.id;
  icon->on_menu_ = std::move(options.on_menu_event);
  icon->on_icon_ = std::move(options.on_icon_event);
  auto platform = backend_->create(options, *icon);
  // On failure the icon is destroyed and nothing is recorded, so the id stays free.
  if (!platform.ok()) return make_error(platform.error());
  icon->platform_ = std::move(*platform);
  TrayIcon* raw = icon.get();
  // The icon is kept through a unique_ptr, so `raw` stays valid after later inserts for as long as
  // the service keeps it.
  icons_.emplace(raw->id_, std::move(icon));
  return raw;
}

TrayIcon* TrayService::find(std::string_view id) {
  // Heterogeneous lookup lets a string_view search the map without making a std::string.
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second.get();
}

}  // namespace zarvo::shell
