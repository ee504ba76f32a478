#include "shell/page_scheme.h"

#include <libsoup/soup.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/glib_ptr.h"

namespace zarvo::shell::detail {
namespace {

using platform::GObjectPtr;

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 std::string_view type, std::string body) {
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  const gsize size = g_bytes_get_size(bytes);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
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
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string key = path.empty() ? "/index.html" : "/" + std::string(path);
  if (auto content = embedded_file(*files, key)) {
    finish_with(request, 200, "OK", media_type_for(key), std::move(*content));
  } else {
    finish_with(request, 404, "Not Found", "text/plain", "not found: " + key);
  }
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const std::vector<EmbeddedFile>* files) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                         const_cast<std::vector<EmbeddedFile>*>(files), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace zarvo::shell::detail
