// Three ways of handing a large JSON reply to a page, side by side in one bare WebKit window:
//   literal   evaluate "_reply(id, <the JSON as a literal>)", as the shell once did
//   argument  call a function with the JSON text as a string argument; the page JSON.parses it
//   fetch     tell the page the id; it fetches the body over the page's scheme and .json()s it
//   parts     string arguments of at most kPart bytes, one per main-loop turn; the page joins
//             them and JSON.parses the whole
// For lists of 1,000, 10,000 and 100,000 directory entries, alternating the ways, RUNS rounds:
// the time from handing the reply over to the page holding the parsed array (the page posts
// its length back), and how long the hand-over call itself held the main loop. Run under a
// display: xvfb-run -a bench/reply_paths_bench [RUNS]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><script>
const post = (v) => window.webkit.messageHandlers.bench.postMessage(
    Array.isArray(v) ? v.length : -1);
window.viaLiteral = (id, value) => post(value);
window.viaArgument = (id, text) => post(JSON.parse(text));
window.viaFetch = (id) => fetch('bench://localhost/reply/' + id).then(r => r.json()).then(post);
const parts = [];
window.viaPart = (text) => { parts.push(text); };
window.viaLastPart = (text) => {
  parts.push(text);
  const whole = parts.join('');
  parts.length = 0;
  post(JSON.parse(whole));
};
</script>)";

// Main thread only.
struct Bench {
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  std::map<int, std::string> bodies;  // fetch: served once by id
  Clock::time_point sent;
  double block_ms = 0;
  double done_ms = 0;
  long length = 0;
  bool ready = false;
  std::string parts;  // parts: the text still to hand over
  std::size_t offset = 0;
};

constexpr std::size_t kPart = 512 * 1024;

Bench bench;

std::string entries_json(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    const std::string name = "Entry_" + std::to_string(i) + ".txt";
    out += R"({"name":")" + name + R"(","path":"/srv/bench/wide/)" + name +
           R"(","kind":"file","size":)" + std::to_string(i % 97) +
           R"(,"mtime":"2024-03-01T10:00:00.123456789+01:00"})";
  }
  return out + "]";
}

// Main thread.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string body = std::string(kPage) + "<script>post(null)</script>";
  const char* type = "text/html";
  if (path.starts_with("/reply/")) {
    auto it = bench.bodies.find(std::atoi(path.c_str() + 7));
    body = it != bench.bodies.end() ? std::move(it->second) : "null";
    if (it != bench.bodies.end()) bench.bodies.erase(it);
    type = "application/json";
  }
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Main thread.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!bench.ready) {
    bench.ready = true;
  } else {
    bench.length = jsc_value_to_int32(value);
    bench.done_ms = std::chrono::duration<double, std::milli>(Clock::now() - bench.sent).count();
  }
  g_main_loop_quit(bench.loop);
}

GVariant* text_argument(std::string_view text) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "text",
                              g_variant_new_take_string(g_strndup(text.data(), text.size())));
  return g_variant_dict_end(&dict);
}

// Main thread: hands over the next part, and comes back for the one after it.
gboolean send_part(gpointer) {
  const auto start = Clock::now();
  std::size_t end = std::min(bench.parts.size(), bench.offset + kPart);
  // A part ends on a character boundary: a string argument must be valid UTF-8.
  while (end < bench.parts.size() && (static_cast<unsigned char>(bench.parts[end]) & 0xC0) == 0x80)
    --end;
  const bool last = end == bench.parts.size();
  webkit_web_view_call_async_javascript_function(
      bench.view, last ? "viaLastPart(text)" : "viaPart(text)", -1,
      text_argument(std::string_view(bench.parts).substr(bench.offset, end - bench.offset)),
      nullptr, nullptr, nullptr, nullptr, nullptr);
  bench.offset = end;
  bench.block_ms = std::max(
      bench.block_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return last ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void send(const std::string& way, int id, const std::string& json) {
  bench.sent = Clock::now();
  if (way == "literal") {
    const std::string script = "viaLiteral(" + std::to_string(id) + "," + json + ")";
    webkit_web_view_evaluate_javascript(bench.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  } else if (way == "argument") {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "id", "i", id);
    g_variant_dict_insert_value(&dict, "text", g_variant_new_string(json.c_str()));
    webkit_web_view_call_async_javascript_function(bench.view, "viaArgument(id, text)", -1,
                                                   g_variant_dict_end(&dict), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  } else if (way == "parts") {
    bench.parts = json;
    bench.offset = 0;
    bench.block_ms = 0;
    g_idle_add(send_part, nullptr);
    return;
  } else {
    bench.bodies[id] = json;
    const std::string script = "viaFetch(" + std::to_string(id) + ")";
    webkit_web_view_evaluate_javascript(bench.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  bench.block_ms = std::chrono::duration<double, std::milli>(Clock::now() - bench.sent).count();
}

void print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf(" %s %.1f/%.1f/%.1f", what, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  bench.loop = g_main_loop_new(nullptr, FALSE);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bench.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  gtk_widget_show_all(window);
  // The page announces itself once its script has run.
  webkit_web_view_load_uri(bench.view, "bench://localhost/");
  g_main_loop_run(bench.loop);

  const std::vector<std::string> ways = {"literal", "argument", "fetch", "parts"};
  int id = 0;
  for (int count : {1000, 10000, 100000}) {
    const std::string json = entries_json(count);
    std::map<std::string, std::vector<double>> done, block;
    for (int r = 0; r < runs; ++r) {
      for (const auto& way : ways) {
        send(way, ++id, json);
        g_main_loop_run(bench.loop);
        if (bench.length != count) {
          std::fprintf(stderr, "%s: %ld entries, not %d\n", way.c_str(), bench.length, count);
          return 1;
        }
        done[way].push_back(bench.done_ms);
        block[way].push_back(bench.block_ms);
      }
    }
    for (const auto& way : ways) {
      std::printf("%6d entries (%5.1f MB) %-8s", count, json.size() / 1e6, way.c_str());
      print("to the array ms min/med/max", done[way]);
      print(" hand-over ms", block[way]);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
