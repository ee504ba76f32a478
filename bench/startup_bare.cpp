// The baseline: a bare GTK window with one WebKit view that shows the same page files, served
// from the ui directory through a custom scheme, with the same size and background.
#include <gio/gio.h>

#include <cstdlib>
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
  // With ZARVO_BENCH_PROGRESS_HZ set, a stand-in bridge whose commands fail (the page shows
  // its setup, as the program does without a configuration) and which hands the page's
  // "backup://progress" handlers the program's events at that rate, made in the page.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (const char* hz = g_getenv("ZARVO_BENCH_PROGRESS_HZ")) {
    const std::string script = "const hz = " + std::to_string(std::atoi(hz)) + ";" + R"(
      const started = performance.now();
      let n = 0;
      window.__ZARVO__ = {
        invoke: () => Promise.reject('bench'),
        event: {listen: (event, handler) => {
          if (event === 'backup://progress') setInterval(() => {
            const due = Math.floor((performance.now() - started) * hz / 1000);
            for (; n <= due; n++) handler({event, id: 1, payload: {
              phase: 'uploading', percent: (n % 1000) / 10, files_done: n, total_files: 100000,
              bytes_done: n * 4096, total_bytes: 409600000,
              current: '/home/ana/file-' + n + '.txt', message: null}});
          }, 1000 / hz);
          return Promise.resolve(() => Promise.resolve());
        }, emit: () => Promise.resolve()},
      };)";
    WebKitUserScript* user =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GdkRGBA bg{15 / 255.0, 17 / 255.0, 23 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
}
