/*
 * Builds a GTK toplevel holding one WebKit view, keeps that view on the page origin, and passes
 * window and page events on to a WindowHost. The constructor sets geometry, background CSS and
 * icon, then makes the view with its bridge script and connects the signals; open_page loads the
 * page later, after the content filter is added. on_destroy sets destroyed_ and clears
 * connections_, and from then on the public operations return errors instead of touching GTK. Each
 * committed load bumps page_serial_ and empties page_listeners, so state kept for one document
 * never outlives it.
 */
#include "shell/window.h"

#include "common/log.h"

namespace zarvo::shell::detail {

// Accepts only a URI whose scheme equals kPageScheme and whose host is "localhost" (both compared
// case-insensitively) with no explicit port; the path and query are not checked. A null or
// unparsable URI gives false, and an explicit port, such as ":8080", gives false because
// g_uri_get_port then returns 8080 instead of -1.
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

WindowImpl::WindowImpl(WindowHost& host, const WindowSettings& settings,
                       const std::optional<RgbaImage>& icon, const ViewSetup& view)
    : host_(host),
      label_(settings.label),
      page_uri_(std::string(kPageOrigin) + "/" + settings.page) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Our own reference keeps window_ a valid pointer after GTK destroys the widget, so destroyed_
  // checks and the destructor's unref stay sound; it is dropped only in the destructor.
  g_object_ref(window_);
  set_geometry(settings);
  set_background(settings.background);
  set_icon(icon);
  make_view(view, settings.background);
  connect_signals();

  // The view is shown now, and the window only when settings.visible is set, so a hidden window
  // already has its view ready when show() is called later.
  gtk_widget_show(GTK_WIDGET(view_));
  if (settings.visible) gtk_widget_show(window_);
}

void WindowImpl::open_page(WebKitUserContentFilter* filter) {
  webkit_user_content_manager_add_filter(content_.get(), filter);
  webkit_web_view_load_uri(view_, page_uri_.c_str());
}

void WindowImpl::set_geometry(const WindowSettings& settings) {
  GtkWindow* win = gtk_window();
  gtk_window_set_title(win, settings.title.c_str());
  gtk_window_set_default_size(win, settings.width, settings.height);
  // Hints are set only when either minimum is positive; the other one then stays at 0, which
  // places no limit on that side.
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (settings.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
}

// The background colour shows from the first frame, before the page draws.
void WindowImpl::set_background(const Rgba& bg) {
  css_.reset(gtk_css_provider_new());
  // CSS wants alpha from 0 to 1 while the channels stay 0..255; for example {30,30,30,255} gives
  // "rgba(30,30,30,1.000000)", since std::to_string prints six decimals.
  const std::string css = "window { background-color: rgba(" + std::to_string(bg.r) + "," +
                          std::to_string(bg.g) + "," + std::to_string(bg.b) + "," +
                          std::to_string(bg.a / 255.0) + "); }";
  gtk_css_provider_load_from_data(css_.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(css_.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void WindowImpl::set_icon(const std::optional<RgbaImage>& icon) {
  // The byte count is computed in size_t so that a large width times height cannot overflow int; a
  // 16x16 icon needs exactly 1024 bytes, and any other size is logged and ignored.
  if (icon && icon->width > 0 && icon->height > 0 &&
      icon->pixels.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
    // The pixbuf borrows these bytes, so they are copied to the heap and freed by the destroy
    // callback when the pixbuf's last reference goes, not when `icon` goes.
    auto* pixels = new std::vector<std::uint8_t>(icon->pixels);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
    gtk_window_set_icon(gtk_window(), pixbuf);
    // gtk_window_set_icon keeps its own reference, so ours is dropped here.
    g_object_unref(pixbuf);
  } else if (icon) {
    log::lib()->warn("window icon of {} ignored: {}x{} does not match {} bytes", label_,
                     icon->width, icon->height, icon->pixels.size());
  }
}

void WindowImpl::make_view(const ViewSetup& setup, const Rgba& bg) {
  content_.reset(webkit_user_content_manager_new());
  // Injected into the top frame only and at document start, so the bridge exists before any of the
  // page's own scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(setup.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);

  // The web context and the content manager are handed over as construction properties here,
  // alongside the automation flag.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context, "user-content-manager", content_.get(),
      "is-controlled-by-automation", setup.automated ? TRUE : FALSE, nullptr));
  // The view's background matches the window's CSS colour, so the view shows no different colour
  // before the page draws.
  const GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

void WindowImpl::connect_signals() {
  auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    // Each instance is recorded with its handler id in connections_, which on_destroy and the
    // destructor clear.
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
  connect(view_, "script-dialog", G_CALLBACK(on_script_dialog));
}

WindowImpl::~WindowImpl() {
  // Cleared before gtk_widget_destroy, so that the destroy signal it emits does not run on_destroy
  // and reach the host while this object is being destroyed.
  connections_.clear();
  // When GTK has already destroyed the widget, only our extra reference from the constructor is
  // left to drop.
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

void WindowImpl::call(const char* body, GVariant* arguments) {
  // Sinking takes over a floating reference or adds one to an owned reference; the unref after the
  // call balances it, so an owned reference stays the caller's.
  g_variant_ref_sink(arguments);
  // No callback: reading the result back would cost each answer a value made in this
  // process.
  webkit_web_view_call_async_javascript_function(view_, body, -1, arguments, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

void WindowImpl::center() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  // Uses the monitor holding the window once it has a GdkWindow, otherwise the primary monitor,
  // then the first monitor; with none the window stays where it is.
  GdkMonitor* monitor = gdk_window != nullptr
                            ? gdk_display_get_monitor_at_window(display, gdk_window)
                            : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window(), &width, &height);
  // The window is centred on the work area: with area.x 0, a width of 1920 and a window 800 wide,
  // x becomes (1920 - 800) / 2 = 560.
  gtk_window_move(gtk_window(), area.x + (area.width - width) / 2,
                  area.y + (area.height - height) / 2);
}

void WindowImpl::destroy() {
  // Destroying the widget emits "destroy", and on_destroy then sets destroyed_ and tells the host.
  if (!destroyed_) gtk_widget_destroy(window_);
}

// Main thread: the user (or the shell's close operation) asks to close; handlers may keep it.
gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  // Returning TRUE stops GTK from destroying the window, so a host handler can keep it open.
  return window->host_.close_requested(*window) ? TRUE : FALSE;
}

// Main thread.
void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  // Guards against a second "destroy" reaching the host twice.
  if (window->destroyed_) return;
  window->destroyed_ = true;
  // The view is destroyed with the window and may be freed before this object goes.
  window->connections_.clear();
  window->host_.window_destroyed(*window);
}

// Main thread: the view stays on the page's origin and opens no other window.
gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  // FALSE lets WebKit apply its default handling to responses.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Only a navigation to the page origin is used; a refused navigation and every other decision
  // type, new-window requests included, fall through to ignore.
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
  // Returning null gives no new view, so any request from the page for a new window opens nothing.
  return nullptr;
}

// Main thread: a new document replaces the old one with its calls and listeners.
void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Only the commit matters: from then on the old document is gone, and the serial lets holders of
  // an earlier value tell that the page has changed.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WindowImpl*>(self);
  ++window->page_serial_;
  window->page_listeners.clear();
}

// Main thread: the page called window.close(), or an automation session ends.
void WindowImpl::on_view_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  // Dropped once the window is destroyed, so the host never hears about a window it has already
  // been told is gone.
  if (!window->destroyed_) window->host_.page_closed(*window);
}

// Main thread: WebKit waits for the dialog's answer without blocking this thread.
gboolean WindowImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  // FALSE lets WebKit show its own dialog for an alert or confirm the host did not take over.
  return window->host_.script_dialog(*window, dialog) ? TRUE : FALSE;
}

// Main thread.
void WindowImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  window->host_.message_received(*window, webkit_javascript_result_get_js_value(result));
}

}  // namespace zarvo::shell::detail
