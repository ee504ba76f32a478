// The baseline: a bare GTK window with one WebKit view that shows the same page files, served
// from the ui directory through a custom scheme, with the same size and background.
#include <gio/gio.h>

#include <string>

#include "startup_probe.h"

namespace {

std::string ui_dir;

// Main thread: WebKit asks for one page file.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents((ui_dir + path).c_str(), &contents, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = path.ends_with(".html") ? "text/html"
                     : path.ends_with(".js") ? "text/javascript"
                                             : "text/css";
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, size, g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  zarvo::bench::install_first_paint_probe();
  gtk_init(&argc, &argv);
  ui_dir = argc > 1 ? argv[1] : ZARVO_UI_DIR;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  GdkRGBA bg{15 / 255.0, 17 / 255.0, 23 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
}
