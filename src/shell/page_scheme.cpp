/*
 * Serves the page's files from the embedded table under the page scheme, and builds a content
 * filter that blocks every load outside the page's origin. register_page_scheme hooks
 * on_scheme_request to the context, with the file table as user data, and marks the scheme secure.
 * Each request maps its path to a table key, and finish_with sends the body from memory with a
 * status, a media type and a Content-Type header. make_page_filter compiles the JSON rules into a
 * store under a fresh run folder. It runs the default main context until on_filter_saved hands
 * back the filter or the error, so it must be called before the main loop runs.
 */
#include "shell/page_scheme.h"

#include <libsoup/soup.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/glib_ptr.h"
#include "shell/shell_private.h"

namespace zarvo::shell::detail {
namespace {

using platform::GObjectPtr;

// Frees a body once WebKit has read it.
void free_body(gpointer p) { delete static_cast<std::string*>(p); }

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 std::string_view type, std::string body) {
  // The body moves to the heap so the GBytes can point at its data without a copy; free_body
  // deletes it when the last reference to the bytes is dropped.
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(), free_body, held);
  const gsize size = g_bytes_get_size(bytes);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The memory stream keeps its own reference to the bytes, so dropping ours here leaves the
  // stream as the body's owner.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  const std::string type_text(type);
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), type_text.c_str());
  // The page sees the media type among the headers too; no other header is sent.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type_text.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Main thread: serves one request of the page scheme from the embedded files.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* files = static_cast<const std::vector<EmbeddedFile>*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request) != nullptr
                              ? webkit_uri_scheme_request_get_path(request)
                              : "";
  // Query and fragment are cut off, then leading slashes are stripped: "/app.js?v=2" and
  // "//app.js" both give key "/app.js", and an empty path gives "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string key = "/";
  key += path.empty() ? "index.html" : path;
  // A key missing from the table gets a 404 with a plain-text body naming the key.
  if (auto content = embedded_file(*files, key)) {
    finish_with(request, 200, "OK", media_type_for(key), std::move(*content));
  } else {
    finish_with(request, 404, "Not Found", "text/plain", "not found: " + key);
  }
}

// Block everything, then let the page's origin through again. Rules match the whole URL,
// after WebKit has put it into canonical form.
constexpr std::string_view kOriginOnlyRules = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^zarvo://localhost/"}, "action": {"type": "ignore-previous-rules"}}
])";

// The state shared between make_page_filter and on_filter_saved: the loop to quit, plus the
// compiled filter or the error, whichever the store produced.
struct FilterWait {
  GMainLoop* loop = nullptr;
  WebKitUserContentFilter* filter = nullptr;
  GError* error = nullptr;
};

// Main thread: the store has compiled the rules.
void on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<FilterWait*>(data);
  wait->filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &wait->error);
  g_main_loop_quit(wait->loop);
}

}  // namespace

Result<ContentFilterPtr> make_page_filter() {
  // The allow rule spells out the origin, so this stops the build if kPageOrigin changes and the
  // rule does not.
  static_assert(kPageOrigin == "zarvo://localhost");
  auto dir = make_run_dir("zarvo-filter-");
  if (!dir) return make_error("the page's content filter has no folder: " + dir.error());
  GObjectPtr<WebKitUserContentFilterStore> store(
      webkit_user_content_filter_store_new(dir->c_str()));
  GBytes* rules = g_bytes_new_static(kOriginOnlyRules.data(), kOriginOnlyRules.size());
  // Only the loop is set here; filter and error start as null, so a null filter after the wait
  // means failure.
  FilterWait wait{g_main_loop_new(nullptr, FALSE)};
  webkit_user_content_filter_store_save(store.get(), "page-origin-only", rules, nullptr,
                                        on_filter_saved, &wait);
  // Blocks until on_filter_saved quits the loop; `wait` lives in this frame, so returning before
  // the callback has run would leave it pointing at a dead object.
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  g_bytes_unref(rules);
  // The store may fail without giving a GError, so the message then says "no reason".
  if (wait.filter == nullptr) {
    std::string message = "the page's content filter could not be compiled: " +
                          std::string(wait.error != nullptr ? wait.error->message : "no reason");
    g_clear_error(&wait.error);
    return make_error(std::move(message));
  }
  // The filter's reference passes to ContentFilterPtr, which unrefs it when dropped.
  return ContentFilterPtr(wait.filter);
}

void register_page_scheme(WebKitWebContext* context, const std::vector<EmbeddedFile>* files) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                         const_cast<std::vector<EmbeddedFile>*>(files), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace zarvo::shell::detail
