// The tray back-end of a GtkStatusIcon, for desktops where no app indicator library loads.
#include <utility>

#include "shell/tray_private.h"

namespace zarvo::shell::detail {
namespace {

template <typename T>
using GPtr = platform::GObjectPtr<T>;

// GtkStatusIcon is deprecated in GTK 3; the deprecation warnings are silenced around this class
// only and restored before the back-end class.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon final : public TrayPlatformIcon {
 public:
  StatusIcon(bool menu_on_left_click, TrayEventTarget& target)
      : menu_on_left_click_(menu_on_left_click), target_(target) {}
  // The handlers are disconnected before the unref, so a button event cannot reach this StatusIcon
  // after it is gone, even if another reference keeps the icon alive.
  ~StatusIcon() override {
    if (icon_) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      g_object_unref(icon_);
    }
    if (menu_) g_object_unref(menu_);
  }

  // The image is checked before any icon is made, so a bad image fails with nothing created; a
  // failure after that leaves icon_ set, and the destructor releases it when create drops the
  // object.
  Status init(const TrayIconOptions& options) {
    GPtr<GdkPixbuf> pb = to_pixbuf(options.icon);
    if (!pb) return make_error("the tray image is empty or malformed");
    icon_ = gtk_status_icon_new_from_pixbuf(pb.get());
    gtk_status_icon_set_title(icon_, options.id.c_str());
    // Press and release share one handler, which tells them apart by the event type.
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
    // The new menu is built before the old one is released; menu_ owns the reference that
    // build_gtk_menu hands over.
    if (menu_) g_object_unref(menu_);
    menu_ = gtk_menu;
    return {};
  }

 private:
  // Main thread: GTK delivers the button events of the status icon.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* e, gpointer p) {
    auto* self = static_cast<StatusIcon*>(p);
    TrayIconEvent event;
    // Every button other than 1 and 2 (such as 3, 8 or 9) is reported as kRight.
    event.button = e->button == 1   ? MouseButton::kLeft
                   : e->button == 2 ? MouseButton::kMiddle
                                    : MouseButton::kRight;
    // GDK also delivers the two single presses of a double click, so the target sees clicks before
    // kDoubleClick.
    if (e->type == GDK_2BUTTON_PRESS) {
      event.kind = TrayIconEvent::Kind::kDoubleClick;
    } else if (e->type == GDK_BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE) {
      event.kind = TrayIconEvent::Kind::kClick;
      event.state = e->type == GDK_BUTTON_PRESS ? MouseButtonState::kDown : MouseButtonState::kUp;
    } else {
      // Other button events, such as a triple press, are left unhandled for GTK.
      return FALSE;
    }
    // The menu opens only on release: always for the right button, and for the left one only when
    // menu_on_left_click_ is set; the target hears of the event either way.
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
    // When init fails, the half-made icon is released as this unique_ptr goes out of scope, and
    // only the error text is passed on.
    auto icon = std::make_unique<StatusIcon>(options.menu_on_left_click, target);
    if (auto s = icon->init(options); !s.ok()) return make_error(s.error());
    return std::unique_ptr<TrayPlatformIcon>(std::move(icon));
  }
};

}  // namespace

std::unique_ptr<TrayBackend> make_status_icon_backend() {
  return std::make_unique<StatusIconBackend>();
}

}  // namespace zarvo::shell::detail
