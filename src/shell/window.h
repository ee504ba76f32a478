// One GTK window with its WebKit view, showing a page of the page origin. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/glib_ptr.h"
#include "shell/shell.h"
#include "shell/shell_private.h"

namespace zarvo::shell::detail {

class WindowImpl;

// What a window reports to the application that holds it. Main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A close was asked for; true when a handler keeps the window.
  virtual bool close_requested(WindowImpl& window) = 0;
  // The page asked to close its own window.
  virtual void page_closed(WindowImpl& window) = 0;
  virtual void window_destroyed(WindowImpl& window) = 0;
  virtual void message_received(WindowImpl& window, JSCValue* value) = 0;
  // The page's alert or confirm; true when taken over.
  virtual bool script_dialog(WindowImpl& window, WebKitScriptDialog* dialog) = 0;
};

struct ViewSetup {
  WebKitWebContext* context = nullptr;
  std::string bridge_script;  // injected at document start, top frame only
  bool automated = false;     // handed to a WebDriver session
};

class WindowImpl final : public Window {
 public:
  WindowImpl(WindowHost& host, const WindowSettings& settings, const std::optional<RgbaImage>& icon,
             const ViewSetup& view);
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
  // Calls the function `body` in the page's top frame with `arguments` (an a{sv}; a floating
  // reference is taken over, an owned one stays the caller's) as named parameters, which
  // reach the page as values, never as source.
  void call(const char* body, GVariant* arguments);
  void center();
  void close() { gtk_window_close(gtk_window()); }
  void destroy();
  // Loads the window's page with `filter` (which keeps its requests on the page's origin).
  void open_page(WebKitUserContentFilter* filter);

  // Page listeners: (event, handler id of the page).
  std::vector<std::pair<std::string, std::int64_t>> page_listeners;

 private:
  void set_geometry(const WindowSettings& settings);
  void set_background(const Rgba& background);
  void set_icon(const std::optional<RgbaImage>& icon);
  void make_view(const ViewSetup& setup, const Rgba& background);
  void connect_signals();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);

  WindowHost& host_;
  std::string label_;
  std::string page_uri_;
  GtkWidget* window_ = nullptr;  // a reference of ours, kept until the destructor
  WebKitWebView* view_ = nullptr;
  platform::GObjectPtr<WebKitUserContentManager> content_;
  platform::GObjectPtr<GtkCssProvider> css_;
  std::vector<SignalConnection> connections_;
  std::uint64_t page_serial_ = 0;
  bool destroyed_ = false;
};

}  // namespace zarvo::shell::detail
