// The GTK application: windows with a WebKit view each, the page scheme, the bridge between
// page and native code, events, and the shell's own operations behind the capability check.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "embedded/bridge_js.h"
#include "platform/glib_ptr.h"
#include "shell/shell.h"
#include "shell/shell_private.h"

namespace zarvo::shell {
namespace {

using json = zarvo::shell::Json;

using platform::GCharPtr;
using platform::GObjectPtr;

// A signal handler that is disconnected when this owner goes away. The instance must outlive
// the owner (owners are declared after the objects they watch, or reset first).
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {}
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      reset();
      instance_ = std::exchange(other.instance_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~SignalConnection() { reset(); }
  void reset() {
    if (instance_ != nullptr && id_ != 0) g_signal_handler_disconnect(instance_, id_);
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

// JSON text for a reply or an event; invalid UTF-8 from native data is replaced, never thrown.
std::string to_json_text(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

bool is_page_origin(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool ours = scheme != nullptr && host != nullptr &&
                    g_ascii_strcasecmp(scheme, std::string(kPageScheme).c_str()) == 0 &&
                    g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return ours;
}

// A fresh random token, as hex.
std::string random_token() {
  std::string token;
  char buf[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", g_random_int());
    token += buf;
  }
  return token;
}

class Core;

class WindowImpl final : public Window {
 public:
  WindowImpl(Core& core, const WindowSettings& settings, WebKitWebContext* context,
             const std::optional<RgbaImage>& icon, bool automated);
  ~WindowImpl() override;

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  bool is_visible() const override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  std::uint64_t page_serial() const { return page_serial_; }
  bool destroyed() const { return destroyed_; }
  bool on_page_origin() const { return is_page_origin(webkit_web_view_get_uri(view_)); }
  void evaluate(const std::string& script);
  void center();
  void close() { gtk_window_close(gtk_window()); }

  // Page listeners: (event, handler id of the page).
  std::vector<std::pair<std::string, std::int64_t>> page_listeners;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);

  Core& core_;
  std::string label_;
  GtkWidget* window_ = nullptr;  // a reference of ours, kept until the destructor
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<GtkCssProvider> css_;
  std::vector<SignalConnection> connections_;
  std::uint64_t page_serial_ = 0;
  bool destroyed_ = false;
};

struct NativeListener {
  std::string event;
  std::function<void(const json&)> handler;
};

// The state of a running application. Lives in a shared_ptr so that answers and posts from
// other threads can find out on the main thread whether it still exists.
class Core : public std::enable_shared_from_this<Core> {
 public:
  AppSettings settings;
  CommandHandler command_handler;
  std::vector<WindowEventHandler> window_event_handlers;
  GObjectPtr<WebKitWebContext> context;
  std::vector<std::unique_ptr<WindowImpl>> windows;
  std::string token = random_token();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> exit_code{0};

  std::mutex listeners_mutex;
  std::map<Application::ListenerId, NativeListener> native_listeners;
  Application::ListenerId next_listener = 1;

  ~Core() {
    windows.clear();
    g_main_loop_unref(loop);
  }

  WindowImpl* find(std::string_view label) {
    for (auto& w : windows) {
      if (w->label() == label && !w->destroyed()) return w.get();
    }
    return nullptr;
  }

  void quit(int code) {
    exit_code = code;
    g_main_loop_quit(loop);
  }

  // A window was destroyed: drop it once the signal has returned; the last one ends the loop.
  void forget_window(WindowImpl* window) {
    std::weak_ptr<Core> weak = weak_from_this();
    detail::post_to_main([weak, window] {
      auto self = weak.lock();
      if (!self) return;
      std::erase_if(self->windows, [window](const auto& w) { return w.get() == window; });
      if (self->windows.empty()) self->quit(0);
    });
  }

  // Main thread.
  bool close_requested(WindowImpl& window) {
    WindowEvent event{WindowEventKind::kCloseRequested, false};
    for (auto& handler : window_event_handlers) handler(window, event);
    return event.prevent_default;
  }

  // Main thread: sends an answer to the page that made call `id`, unless it has gone since.
  void reply(const std::string& label, std::uint64_t serial, std::int64_t id, bool ok,
             const std::string& value_json) {
    WindowImpl* window = find(label);
    if (window == nullptr || window->page_serial() != serial) return;
    window->evaluate("window.__ZARVO__._reply(" + std::to_string(id) + "," +
                     (ok ? "true" : "false") + "," + value_json + ");");
  }

  // Main thread.
  void deliver_event(const std::string& event, const json& payload, const std::string& text) {
    const std::string script =
        "window.__ZARVO__._dispatch(" + to_json_text(json(event)) + "," + text + ");";
    for (auto& window : windows) {
      if (window->destroyed()) continue;
      for (const auto& listener : window->page_listeners) {
        if (listener.first == event) {
          window->evaluate(script);
          break;
        }
      }
    }
    std::vector<std::function<void(const json&)>> handlers;
    {
      std::lock_guard lock(listeners_mutex);
      for (const auto& [id, listener] : native_listeners) {
        if (listener.event == event) handlers.push_back(listener.handler);
      }
    }
    for (auto& handler : handlers) handler(payload);
  }

  void on_message(WindowImpl& window, JSCValue* value);
  void run_shell_operation(WindowImpl& caller, const std::string& operation, const json& args,
                           const std::shared_ptr<Responder>& responder);
};

// Answers one page call. Any thread: the answer travels to the main thread.
class PageResponder final : public Responder {
 public:
  PageResponder(std::weak_ptr<Core> core, std::string label, std::uint64_t serial, std::int64_t id,
                std::string command)
      : core_(std::move(core)),
        label_(std::move(label)),
        serial_(serial),
        id_(id),
        command_(std::move(command)) {}
  ~PageResponder() override {
    if (!answered_.exchange(true)) {
      send(false, to_json_text(json("command " + command_ + " ended without an answer")));
    }
  }
  void resolve(const json& value) override {
    if (!answered_.exchange(true)) send(true, to_json_text(value));
  }
  void reject(const std::string& error) override {
    if (!answered_.exchange(true)) send(false, to_json_text(json(error)));
  }

 private:
  void send(bool ok, std::string text) {
    detail::post_to_main(
        [core = core_, label = label_, serial = serial_, id = id_, ok, text = std::move(text)] {
          if (auto self = core.lock()) self->reply(label, serial, id, ok, text);
        });
  }

  std::weak_ptr<Core> core_;
  std::string label_;
  std::uint64_t serial_;
  std::int64_t id_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// --- the page scheme ---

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
  const auto* core = static_cast<const Core*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request) != nullptr
                              ? webkit_uri_scheme_request_get_path(request)
                              : "";
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string key = path.empty() ? "/index.html" : "/" + std::string(path);
  if (auto content = embedded_file(core->settings.files, key)) {
    finish_with(request, 200, "OK", media_type_for(key), std::move(*content));
  } else {
    finish_with(request, 404, "Not Found", "text/plain", "not found: " + key);
  }
}

#ifdef ZARVO_TEST_AUTOMATION
// Main thread: a WebDriver session drives the first window's view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zarvo-backup");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Main thread: the driver asks for a browsing context; it gets the existing page.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer core) -> WebKitWebView* {
                     auto* self = static_cast<Core*>(core);
                     for (auto& window : self->windows) {
                       if (!window->destroyed()) return window->view();
                     }
                     return nullptr;
                   }),
                   data);
}
#endif

// --- windows ---

WindowImpl::WindowImpl(Core& core, const WindowSettings& settings, WebKitWebContext* context,
                       const std::optional<RgbaImage>& icon, bool automated)
    : core_(core), label_(settings.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(window_);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, settings.title.c_str());
  gtk_window_set_default_size(win, settings.width, settings.height);
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (settings.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  // The background colour shows from the first frame, before the page draws.
  const Rgba& bg = settings.background;
  GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  css_.reset(gtk_css_provider_new());
  const std::string css = "window { background-color: rgba(" + std::to_string(bg.r) + "," +
                          std::to_string(bg.g) + "," + std::to_string(bg.b) + "," +
                          std::to_string(bg.a / 255.0) + "); }";
  gtk_css_provider_load_from_data(css_.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(css_.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  if (icon && icon->width > 0 && icon->height > 0 &&
      icon->pixels.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
    auto* pixels = new std::vector<std::uint8_t>(icon->pixels);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
  } else if (icon) {
    log::lib()->warn("window icon of {} ignored: {}x{} does not match {} bytes", label_,
                     icon->width, icon->height, icon->pixels.size());
  }

  content_.reset(webkit_user_content_manager_new());
  const std::string bridge =
      std::string(embedded::bridge_js()) + "(" + to_json_text(json(core_.token)) + ");";
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_.get(),
      "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  webkit_web_view_set_background_color(view_, &rgba);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    connections_.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
  };
  // Connected before the handler name is registered, so that no message is missed.
  connect(content_.get(), "script-message-received::zarvo", G_CALLBACK(on_script_message));
  webkit_user_content_manager_register_script_message_handler(content_.get(), "zarvo");
  connect(window_, "delete-event", G_CALLBACK(on_delete));
  connect(window_, "destroy", G_CALLBACK(on_destroy));
  connect(view_, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(view_, "create", G_CALLBACK(on_create));
  connect(view_, "load-changed", G_CALLBACK(on_load_changed));
  connect(view_, "close", G_CALLBACK(on_view_close));

  gtk_widget_show(GTK_WIDGET(view_));
  if (settings.visible) gtk_widget_show(window_);
  const std::string uri = std::string(kPageOrigin) + "/" + settings.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

WindowImpl::~WindowImpl() {
  connections_.clear();
  if (!destroyed_) gtk_widget_destroy(window_);
  g_object_unref(window_);
}

Status WindowImpl::show() {
  if (destroyed_) return make_error("window " + label_ + " is closed");
  gtk_widget_show(window_);
  return {};
}

Status WindowImpl::hide() {
  if (destroyed_) return make_error("window " + label_ + " is closed");
  gtk_widget_hide(window_);
  return {};
}

Status WindowImpl::unminimize() {
  if (destroyed_) return make_error("window " + label_ + " is closed");
  gtk_window_deiconify(gtk_window());
  return {};
}

Status WindowImpl::set_focus() {
  if (destroyed_) return make_error("window " + label_ + " is closed");
  gtk_window_present(gtk_window());
  return {};
}

bool WindowImpl::is_visible() const { return !destroyed_ && gtk_widget_get_visible(window_); }

void WindowImpl::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowImpl::center() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk_window != nullptr
                            ? gdk_display_get_monitor_at_window(display, gdk_window)
                            : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window(), &width, &height);
  gtk_window_move(gtk_window(), area.x + (area.width - width) / 2,
                  area.y + (area.height - height) / 2);
}

// Main thread: the user (or window.close) asks to close; handlers may keep the window.
gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  return window->core_.close_requested(*window) ? TRUE : FALSE;
}

// Main thread.
void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  if (window->destroyed_) return;
  window->destroyed_ = true;
  window->core_.forget_window(window);
}

// Main thread: the view stays on the page's origin and opens no other window.
gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_page_origin(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    log::lib()->warn("navigation to {} refused", uri != nullptr ? uri : "");
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Main thread.
GtkWidget* WindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// Main thread: a new document replaces the old one with its calls and listeners.
void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WindowImpl*>(self);
  ++window->page_serial_;
  window->page_listeners.clear();
}

// Main thread: the view itself asks to go (an automation session ends); no handler keeps it.
void WindowImpl::on_view_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  if (!window->destroyed_) gtk_widget_destroy(window->window_);
}

// Main thread.
void WindowImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  window->core_.on_message(*window, webkit_javascript_result_get_js_value(result));
}

// --- calls from the page ---

void Core::on_message(WindowImpl& window, JSCValue* value) {
  // Only the page of our origin, in the top frame (which alone knows the token), may call.
  if (!window.on_page_origin()) {
    log::lib()->warn("bridge message from a foreign page in window {} dropped", window.label());
    return;
  }
  if (value == nullptr || !jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  json message = json::parse(text.get(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  const auto token_it = message.find("token");
  if (token_it == message.end() || !token_it->is_string() ||
      token_it->get_ref<const std::string&>() != token) {
    log::lib()->warn("bridge message without the page's token in window {} dropped",
                     window.label());
    return;
  }
  const auto id_it = message.find("id");
  const auto command_it = message.find("command");
  if (id_it == message.end() || !id_it->is_number_unsigned() || command_it == message.end() ||
      !command_it->is_string()) {
    return;
  }
  const auto id = id_it->get<std::uint64_t>();
  if (id == 0 || id > (std::uint64_t{1} << 53)) return;
  std::string command = command_it->get<std::string>();
  auto responder =
      std::make_shared<PageResponder>(weak_from_this(), window.label(), window.page_serial(),
                                      static_cast<std::int64_t>(id), command);
  json args = json::object();
  if (const auto args_it = message.find("args"); args_it != message.end() && !args_it->is_null()) {
    if (!args_it->is_object()) {
      responder->reject("arguments of " + command + " must be an object");
      return;
    }
    args = std::move(*args_it);
  }

  constexpr std::string_view kShellPrefix = "shell:";
  if (command.starts_with(kShellPrefix)) {
    run_shell_operation(window, command.substr(kShellPrefix.size()), args, responder);
    return;
  }
  bool taken = false;
  if (command_handler) {
    try {
      taken = command_handler(CommandCall{command, std::move(args), window.label(), responder});
    } catch (const std::exception& e) {
      log::lib()->error("command {} failed: {}", command, e.what());
      responder->reject("command " + command + " failed");
      return;
    }
  }
  if (!taken) responder->reject("command " + command + " not found");
}

void Core::run_shell_operation(WindowImpl& caller, const std::string& operation, const json& args,
                               const std::shared_ptr<Responder>& responder) {
  if (!capability_allows(settings.capability, operation, caller.label())) {
    responder->reject("shell operation " + operation + " is not allowed for window " +
                      caller.label());
    return;
  }
  auto text_arg = [&args](const char* name) -> std::optional<std::string> {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  if (operation == "app.name") return responder->resolve(settings.product_name);
  if (operation == "app.version") return responder->resolve(settings.version);
  if (operation == "app.identifier") return responder->resolve(settings.identifier);

  if (operation.starts_with("event.")) {
    const auto event = text_arg("event");
    if (!event || event->empty()) return responder->reject(operation + " needs an event name");
    if (operation == "event.emit") {
      const auto it = args.find("payload");
      const json payload = it == args.end() ? json(nullptr) : *it;
      deliver_event(*event, payload, to_json_text(payload));
      return responder->resolve(nullptr);
    }
    const auto it = args.find("handler");
    if (it == args.end() || !it->is_number_integer()) {
      return responder->reject(operation + " needs a handler id");
    }
    const std::int64_t handler = it->get<std::int64_t>();
    auto& listeners = caller.page_listeners;
    if (operation == "event.listen") {
      listeners.emplace_back(*event, handler);
      return responder->resolve(nullptr);
    }
    if (operation == "event.unlisten") {
      std::erase(listeners, std::make_pair(*event, handler));
      return responder->resolve(nullptr);
    }
  }

  if (operation.starts_with("window.")) {
    const std::string label = text_arg("label").value_or(caller.label());
    WindowImpl* target = find(label);
    if (target == nullptr) return responder->reject("window " + label + " not found");
    GtkWindow* win = target->gtk_window();
    const std::string_view op = std::string_view(operation).substr(7);
    if (op == "show" || op == "hide" || op == "set_focus") {
      const Status status = op == "show"   ? target->show()
                            : op == "hide" ? target->hide()
                                           : target->set_focus();
      return status ? responder->resolve(nullptr) : responder->reject(status.error());
    }
    if (op == "close") {
      // Answered first: closing may take the page with it.
      responder->resolve(nullptr);
      target->close();
      return;
    }
    if (op == "center") {
      target->center();
      return responder->resolve(nullptr);
    }
    if (op == "is_visible") return responder->resolve(target->is_visible());
    if (op == "is_focused") return responder->resolve(gtk_window_is_active(win) == TRUE);
    if (op == "inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      return responder->resolve({{"width", width}, {"height", height}});
    }
    if (op == "outer_size") {
      GdkRectangle frame{0, 0, 0, 0};
      if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(win))) {
        gdk_window_get_frame_extents(gdk_window, &frame);
      } else {
        gtk_window_get_size(win, &frame.width, &frame.height);
      }
      return responder->resolve({{"width", frame.width}, {"height", frame.height}});
    }
    if (op == "scale_factor")
      return responder->resolve(gtk_widget_get_scale_factor(GTK_WIDGET(win)));
    if (op == "title") {
      const char* title = gtk_window_get_title(win);
      return responder->resolve(title != nullptr ? title : "");
    }
  }
  responder->reject("shell operation " + operation + " not found");
}

// --- the application ---

class AppImpl final : public Application {
 public:
  explicit AppImpl(ShellOptions options)
      : options_(std::move(options)), display_ok_(gtk_init_check(nullptr, nullptr) == TRUE) {
    dialogs_ = detail::make_dialogs([weak = std::weak_ptr<Core>(core_)]() -> GtkWindow* {
      auto core = weak.lock();
      if (!core) return nullptr;
      for (auto& window : core->windows) {
        if (!window->destroyed() && window->is_visible()) return window->gtk_window();
      }
      return nullptr;
    });
    autostart_ = detail::make_autostart(options_.autostart_name, options_.autostart_arguments);
  }

  ~AppImpl() override {
    dialogs_->cancel_all();
    core_->windows.clear();
  }

  void set_command_handler(CommandHandler handler) override {
    core_->command_handler = std::move(handler);
  }
  void add_window_event_handler(WindowEventHandler handler) override {
    core_->window_event_handlers.push_back(std::move(handler));
  }
  void set_setup_hook(SetupHook hook) override { setup_hook_ = std::move(hook); }

  Result<int> run(AppSettings settings) override {
    if (!display_ok_) return make_error("cannot open the display");
    if (ran_) return make_error("the application has already run");
    ran_ = true;
    Core& core = *core_;
    core.settings = std::move(settings);

    core.context.reset(webkit_web_context_new());
    WebKitWebContext* context = core.context.get();
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &core,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    bool automated = false;
#ifdef ZARVO_TEST_AUTOMATION
    webkit_web_context_set_automation_allowed(context, TRUE);
    automation_started_ = SignalConnection(
        context,
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &core));
    automated = true;
#endif

    for (const WindowSettings& window : core.settings.windows) {
      if (window.label.empty() || core.find(window.label) != nullptr) {
        teardown();
        return make_error("window label \"" + window.label + "\" is empty or used twice");
      }
      // Only the first view is handed to an automation session.
      core.windows.push_back(std::make_unique<WindowImpl>(
          core, window, context, core.settings.window_icon, automated && core.windows.empty()));
    }
    if (setup_hook_) {
      const Status status = setup_hook_(*this);
      if (!status) {
        teardown();
        return make_error(status.error());
      }
    }
    g_main_loop_run(core.loop);
    teardown();
    return core.exit_code.load();
  }

  Window* window(std::string_view label) override { return core_->find(label); }

  Status emit(std::string_view event, const zarvo::shell::Json& payload) override {
    if (event.empty()) return make_error("an event needs a name");
    detail::post_to_main([weak = std::weak_ptr<Core>(core_), event = std::string(event), payload,
                          text = to_json_text(payload)] {
      if (auto core = weak.lock()) core->deliver_event(event, payload, text);
    });
    return {};
  }

  ListenerId listen(std::string event,
                    std::function<void(const zarvo::shell::Json& payload)> handler) override {
    std::lock_guard lock(core_->listeners_mutex);
    const ListenerId id = core_->next_listener++;
    core_->native_listeners.emplace(id, NativeListener{std::move(event), std::move(handler)});
    return id;
  }

  void unlisten(ListenerId id) override {
    std::lock_guard lock(core_->listeners_mutex);
    core_->native_listeners.erase(id);
  }

  void exit(int code) override {
    detail::post_to_main([weak = std::weak_ptr<Core>(core_), code] {
      if (auto core = weak.lock()) core->quit(code);
    });
  }

  void run_on_main(std::function<void()> fn) override { detail::post_to_main(std::move(fn)); }

  platform::TaskRuntime& tasks() override { return tasks_; }
  Dialogs& dialogs() override { return *dialogs_; }
  Autostart& autostart() override { return *autostart_; }

  Status open_path(const std::string& path) override {
    if (path.empty()) return make_error("cannot open an empty path");
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    GObjectPtr<GAppLaunchContext> launch;
    if (GdkDisplay* display = gdk_display_get_default()) {
      launch.reset(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.get(), launch.get(), &error)) {
      std::string message =
          "cannot open " + path + ": " + (error ? error->message : "unknown error");
      g_clear_error(&error);
      return make_error(std::move(message));
    }
    return {};
  }

  const std::vector<std::string>& arguments() const override { return options_.arguments; }

 private:
  // Main thread, after the loop: pending dialogs are answered, windows and the context go.
  void teardown() {
    dialogs_->cancel_all();
    core_->windows.clear();
    automation_started_.reset();
  }

  ShellOptions options_;
  bool display_ok_;
  bool ran_ = false;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  SetupHook setup_hook_;
  std::unique_ptr<detail::DialogService> dialogs_;
  std::unique_ptr<Autostart> autostart_;
  SignalConnection automation_started_;
  // Last, so that it is destroyed first, while the rest still stands for its tasks.
  platform::ThreadPoolRuntime tasks_;
};

}  // namespace

namespace detail {

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      // Main thread.
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace detail

std::unique_ptr<Application> make_application(ShellOptions options) {
  return std::make_unique<AppImpl>(std::move(options));
}

}  // namespace zarvo::shell
