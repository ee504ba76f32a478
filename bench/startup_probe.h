// Bench-only probe: prints "first-paint <ns>" (CLOCK_MONOTONIC) on standard error at the web
// view's first draw after its page finished loading. Installed before the program builds
// its window, through a class-wide emission hook, so the program itself stays unchanged.
#pragma once

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace zarvo::bench {

inline long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Main thread: GTK draws the view; only the first draw after the load is reported.
inline gboolean on_first_draw(GtkWidget* view, cairo_t*, gpointer) {
  static bool reported = false;
  if (!reported) {
    reported = true;
    // The draw has been issued; report once the frame is done.
    g_idle_add(
        [](gpointer) -> gboolean {
          std::fprintf(stderr, "first-paint %lld\n", monotonic_ns());
          std::fflush(stderr);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  (void)view;
  return FALSE;
}

// Main thread: WebKit emits load-changed.
inline gboolean on_load_changed(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 2) return TRUE;
  auto* view = GTK_WIDGET(g_value_get_object(&values[0]));
  if (static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])) == WEBKIT_LOAD_FINISHED) {
    g_signal_connect_after(view, "draw", G_CALLBACK(on_first_draw), nullptr);
    gtk_widget_queue_draw(view);
    return FALSE;  // the hook is done
  }
  return TRUE;
}

inline void install_first_paint_probe() {
  gpointer klass = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  const guint signal = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(signal, 0, on_load_changed, nullptr, nullptr);
  (void)klass;  // kept for the life of the process
}

}  // namespace zarvo::bench
