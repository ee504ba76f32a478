// Pieces shared by the tray service and its two system back-ends. Main thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <memory>

#include "platform/glib_ptr.h"
#include "shell/tray.h"

namespace zarvo::shell::detail {

// The image as a pixbuf; none when it is empty or its pixels don't match its size.
platform::GObjectPtr<GdkPixbuf> to_pixbuf(const RgbaImage& image);

// A GtkMenu of the items (a reference of the caller's); each activation reports the item's id
// to `target`.
GtkWidget* build_gtk_menu(const TrayMenu& menu, TrayEventTarget& target);

// The app indicator of libayatana-appindicator3 or libappindicator3, loaded at run time; none
// when neither loads.
std::unique_ptr<TrayBackend> make_indicator_backend();

// A GtkStatusIcon.
std::unique_ptr<TrayBackend> make_status_icon_backend();

}  // namespace zarvo::shell::detail
