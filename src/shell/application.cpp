// The GTK application: builds the web context and the windows from the settings, runs the main
// loop, and carries events and posts between threads.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "platform/glib_ptr.h"
#include "shell/bridge.h"
#include "shell/core.h"
#include "shell/page_scheme.h"
#include "shell/shell.h"
#include "shell/shell_private.h"

namespace zarvo::shell {
namespace detail {

Core::Core() : loop(g_main_loop_new(nullptr, FALSE)) {}

Core::~Core() {
  windows.clear();
  g_main_loop_unref(loop);
}

WindowImpl* Core::find(std::string_view label) {
  for (auto& w : windows) {
    if (w->label() == label && !w->destroyed()) return w.get();
  }
  return nullptr;
}

void Core::quit(int code) {
  exit_code = code;
  g_main_loop_quit(loop);
}

// Main thread.
bool Core::close_requested(WindowImpl& window) {
  WindowEvent event{WindowEventKind::kCloseRequested, false};
  for (auto& handler : window_event_handlers) handler(window, event);
  return event.prevent_default;
}

// Main thread: the page's own close is a close request like the user's, so the handlers that
// keep a window (hiding it instead) keep it here too.
// A WebDriver session ends by closing its view, and waits for it to go.
void Core::page_closed(WindowImpl& window) {
  if (automation_sessions > 0 || !close_requested(window)) window.destroy();
}

// Main thread: drop the window once the signal has returned. The loop goes on without
// windows; only exit() ends it.
void Core::window_destroyed(WindowImpl& window) {
  std::weak_ptr<Core> weak = weak_from_this();
  post_to_main([weak, gone = &window] {
    if (auto self = weak.lock()) {
      std::erase_if(self->windows, [gone](const auto& w) { return w.get() == gone; });
    }
  });
}

// Main thread: the page's alert and confirm become the shell's native dialogs, titled like
// the window; the page waits for the answer, the main loop does not. Prompts and the
// before-unload question are left to WebKit.
bool Core::script_dialog(WindowImpl& window, WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (dialogs == nullptr ||
      (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) {
    return false;
  }
  const char* title = gtk_window_get_title(window.gtk_window());
  std::string title_text = title != nullptr ? title : "";
  std::string message = webkit_script_dialog_get_message(dialog);
  webkit_script_dialog_ref(dialog);
  // Main thread: the user answered, or the loop ended (a cancel).
  auto finish = [dialog](std::optional<bool> confirmed) {
    if (confirmed) webkit_script_dialog_confirm_set_confirmed(dialog, *confirmed ? TRUE : FALSE);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  };
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    dialogs->message(std::move(title_text), std::move(message), [finish] { finish(std::nullopt); });
  } else {
    dialogs->confirm(std::move(title_text), std::move(message), [finish](bool ok) { finish(ok); });
  }
  return true;
}

namespace {

// The arguments {m: text} of a call into the page.
GVariant* text_argument(const std::string& text) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "m", "s", text.c_str());
  return g_variant_dict_end(&args);
}

// One large answer on its way to the page, a part each main-loop turn. The message
// [id, ok, value] is never put together: a copy of many megabytes costs more than the parts.
struct PartedReply {
  std::weak_ptr<Core> core;
  std::string label;
  std::uint64_t serial = 0;
  std::int64_t id = 0;
  std::string head;   // "[id,ok,", sent before the first part
  std::string value;  // the JSON text of the value
  std::size_t sent = 0;
};

// The end of the part of `text` that starts at `begin`: at most `size` bytes, and on a
// character boundary, since each part must be valid UTF-8 of its own.
std::size_t part_end(std::string_view text, std::size_t begin, std::size_t size) {
  std::size_t end = std::min(text.size(), begin + size);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Main thread: hands the next part over, unless the page that asked has gone.
gboolean send_reply_part(gpointer data) {
  auto* reply = static_cast<PartedReply*>(data);
  auto core = reply->core.lock();
  WindowImpl* window = core ? core->find(reply->label) : nullptr;
  if (window == nullptr || window->page_serial() != reply->serial) return G_SOURCE_REMOVE;
  const bool first = reply->sent == 0;
  const std::size_t end = part_end(reply->value, reply->sent, Core::kReplyPart);
  const bool last = end == reply->value.size();
  const std::string_view head = first ? std::string_view(reply->head) : std::string_view();
  const std::string_view slice(reply->value.data() + reply->sent, end - reply->sent);
  const std::string_view tail = last ? "]" : "";
  char* part = static_cast<char*>(g_malloc(head.size() + slice.size() + tail.size() + 1));
  char* at = std::copy(head.begin(), head.end(), part);
  at = std::copy(slice.begin(), slice.end(), at);
  at = std::copy(tail.begin(), tail.end(), at);
  *at = '\0';
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The page's own number: its call ids stay far below 2^53.
  g_variant_dict_insert(&args, "i", "d", static_cast<double>(reply->id));
  g_variant_dict_insert_value(&args, "m", g_variant_new_take_string(part));
  window->call(last ? "window.__ZARVO__._replyPart(i, m, true);"
                    : "window.__ZARVO__._replyPart(i, m, false);",
               g_variant_dict_end(&args));
  reply->sent = end;
  return last ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Main thread. A large answer leaves much free memory behind in the allocator (its own and
// that of the values it was made from); it goes back to the system with the answer.
void free_parted_reply(gpointer data) {
  delete static_cast<PartedReply*>(data);
  malloc_trim(0);
}

}  // namespace

// Main thread. The answer reaches the page as data: JSON text that the page parses, never a
// script to compile.
void Core::reply(const std::string& label, std::uint64_t serial, std::int64_t id, bool ok,
                 std::string value) {
  WindowImpl* window = find(label);
  if (window == nullptr || window->page_serial() != serial) return;
  std::string head = "[" + std::to_string(id) + (ok ? ",true," : ",false,");
  // One text argument: each argument costs a conversion.
  if (head.size() + value.size() + 1 <= kReplyPart) {
    window->call("window.__ZARVO__._reply(...JSON.parse(m));", text_argument(head + value + "]"));
    return;
  }
  auto* parted = new PartedReply{.core = weak_from_this(),
                                 .label = label,
                                 .serial = serial,
                                 .id = id,
                                 .head = std::move(head),
                                 .value = std::move(value)};
  // Below the default priority: whatever else the loop has to do goes between the parts.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, send_reply_part, parted, free_parted_reply);
}

// Main thread.
void Core::deliver_event(const std::string& event, const Json& payload, const std::string& text) {
  GVariant* args = nullptr;
  for (auto& window : windows) {
    if (window->destroyed()) continue;
    for (const auto& listener : window->page_listeners) {
      if (listener.first == event) {
        if (args == nullptr) {
          args =
              g_variant_ref_sink(text_argument("[" + to_json_text(Json(event)) + "," + text + "]"));
        }
        window->call("window.__ZARVO__._dispatch(...JSON.parse(m));", args);
        break;
      }
    }
  }
  if (args != nullptr) g_variant_unref(args);
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& [id, listener] : native_listeners) {
      if (listener.event == event) handlers.push_back(listener.handler);
    }
  }
  for (auto& handler : handlers) handler(payload);
}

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

namespace {

// From this size a block gets a mapping of its own. The parts of an answer (512 KiB) stay
// below it, so that they reuse the heap instead of faulting in fresh pages each time.
constexpr int kLargeBlock = 1024 * 1024;

using detail::Core;
using detail::SignalConnection;
using detail::WindowImpl;
using platform::GCharPtr;
using platform::GObjectPtr;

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
  auto* core = static_cast<Core*>(data);
  ++core->automation_sessions;
  // Main thread: the session is finalised once the driver has closed it, perhaps after the
  // application has gone.
  g_object_weak_ref(
      G_OBJECT(session),
      [](gpointer weak, GObject*) {
        auto* owner = static_cast<std::weak_ptr<Core>*>(weak);
        if (auto self = owner->lock()) --self->automation_sessions;
        delete owner;
      },
      new std::weak_ptr<Core>(core->weak_from_this()));
}
#endif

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
    core_->dialogs = dialogs_.get();
    autostart_ = detail::make_autostart(options_.autostart_name, options_.autostart_arguments,
                                        options_.autostart_comment, options_.autostart_icon);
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

  // The toolkit's own single instance: the application id as a name on the session bus, held
  // by the first copy for as long as it runs and released by the bus when it ends, however it
  // ends. A later start finds it taken and hands over through the same object.
  Result<InstanceRole> claim_instance(const std::string& identifier, bool show_running) override {
    if (!display_ok_) return make_error("cannot open the display");
    if (instance_) return make_error("the instance has already been claimed");
    if (!g_application_id_is_valid(identifier.c_str())) {
      return make_error("\"" + identifier + "\" is no application id");
    }
    instance_.reset(
        G_APPLICATION(gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS)));
    GApplication* instance = instance_.get();
    // Main thread: the main loop dispatches the bus call of a later start.
    auto on_activate = +[](GApplication*, gpointer self) {
      auto* app = static_cast<AppImpl*>(self);
      if (app->activate_handler_) app->activate_handler_();
    };
    activated_ = SignalConnection(
        instance, g_signal_connect(instance, "activate", G_CALLBACK(on_activate), this));
    GError* error = nullptr;
    if (!g_application_register(instance, nullptr, &error)) {
      std::string message = "cannot register on the session bus: " + error_text(error);
      return make_error(std::move(message));
    }
    if (!g_application_get_is_remote(instance)) {
      if (g_application_get_dbus_connection(instance) == nullptr) {
        log::lib()->warn("no session bus: a second start will not find this copy");
      }
      return InstanceRole::kFirst;
    }
    if (show_running) {
      if (auto status = activate_running(); !status) return make_error(status.error());
    }
    return InstanceRole::kHandedOver;
  }

  void set_activate_handler(std::function<void()> handler) override {
    activate_handler_ = std::move(handler);
  }

  Result<int> run(AppSettings settings) override {
    if (!display_ok_) return make_error("cannot open the display");
    if (ran_) return make_error("the application has already run");
    ran_ = true;
    // Large answers are made on workers. With glibc's sliding thresholds a block of many
    // megabytes comes from the worker's own heap once one such block has been freed, and
    // malloc_trim does not give back the end of a worker's heap. Fixed thresholds keep every
    // large block in a mapping of its own, returned to the system when it is freed, and
    // no heap keeps more than a few free megabytes at its end.
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, 4 * kLargeBlock);
    core_->settings = std::move(settings);
    auto token = detail::random_token();
    if (!token) return make_error(token.error());
    core_->token = std::move(*token);
    // Context and windows first: a WebDriver session may ask for a view while the filter
    // compiles. The pages load once the filter is in place.
    const bool automated = make_context();
    if (auto status = make_windows(automated); !status) {
      teardown();
      return make_error(status.error());
    }
    auto filter = detail::make_page_filter();
    if (!filter) {
      teardown();
      return make_error(filter.error());
    }
    page_filter_ = std::move(*filter);
    for (auto& window : core_->windows) window->open_page(page_filter_.get());
    if (setup_hook_) {
      const Status status = setup_hook_(*this);
      if (!status) {
        teardown();
        return make_error(status.error());
      }
    }
    g_main_loop_run(core_->loop);
    teardown();
    return core_->exit_code.load();
  }

  Window* window(std::string_view label) override { return core_->find(label); }

  Status emit(std::string_view event, const Json& payload) override {
    if (event.empty()) return make_error("an event needs a name");
    detail::post_to_main([weak = std::weak_ptr<Core>(core_), event = std::string(event), payload,
                          text = detail::to_json_text(payload)] {
      if (auto core = weak.lock()) core->deliver_event(event, payload, text);
    });
    return {};
  }

  ListenerId listen(std::string event, std::function<void(const Json& payload)> handler) override {
    std::lock_guard lock(core_->listeners_mutex);
    const ListenerId id = core_->next_listener++;
    core_->native_listeners.emplace(id,
                                    detail::NativeListener{std::move(event), std::move(handler)});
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
  // The web context with the page scheme; whether its views are handed to automation.
  bool make_context() {
    core_->context.reset(webkit_web_context_new());
    WebKitWebContext* context = core_->context.get();
    detail::register_page_scheme(context, &core_->settings.files);
#ifdef ZARVO_TEST_AUTOMATION
    webkit_web_context_set_automation_allowed(context, TRUE);
    automation_started_ =
        SignalConnection(context, g_signal_connect(context, "automation-started",
                                                   G_CALLBACK(on_automation_started), core_.get()));
    return true;
#else
    return false;
#endif
  }

  Status make_windows(bool automated) {
    Core& core = *core_;
    detail::ViewSetup view;
    view.context = core.context.get();
    view.bridge_script = detail::bridge_script(core.token);
    for (const WindowSettings& window : core.settings.windows) {
      if (window.label.empty() || core.find(window.label) != nullptr) {
        return make_error("window label \"" + window.label + "\" is empty or used twice");
      }
      // Only the first view is handed to an automation session.
      view.automated = automated && core.windows.empty();
      core.windows.push_back(
          std::make_unique<WindowImpl>(core, window, core.settings.window_icon, view));
    }
    return {};
  }

  // Asks the running copy to activate and waits for its answer, so that a copy that cannot
  // be reached is reported rather than taken for shown. The platform data are the toolkit's
  // own (the launcher's startup id), with which the running copy may raise its window.
  Status activate_running() {
    GApplication* instance = instance_.get();
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    G_APPLICATION_GET_CLASS(instance)->add_platform_data(instance, &platform);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_application_get_dbus_connection(instance), g_application_get_application_id(instance),
        g_application_get_dbus_object_path(instance), "org.freedesktop.Application", "Activate",
        g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
        &error);
    if (reply == nullptr) {
      if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
      return make_error("the running copy did not answer: " + error_text(error));
    }
    g_variant_unref(reply);
    return {};
  }

  // The message of `error`, which is freed.
  static std::string error_text(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
  }

  // Main thread, after the loop: pending dialogs are answered, windows and the context go.
  void teardown() {
    dialogs_->cancel_all();
    core_->windows.clear();
    automation_started_.reset();
    detail::remove_run_dirs();
  }

  ShellOptions options_;
  bool display_ok_;
  bool ran_ = false;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  SetupHook setup_hook_;
  std::function<void()> activate_handler_;
  GObjectPtr<GApplication> instance_;
  SignalConnection activated_;  // after instance_, so that it goes first
  std::unique_ptr<detail::DialogService> dialogs_;
  std::unique_ptr<Autostart> autostart_;
  SignalConnection automation_started_;
  detail::ContentFilterPtr page_filter_;
  // Last, so that it is destroyed first, while the rest still stands for its tasks.
  platform::ThreadPoolRuntime tasks_;
};

}  // namespace

std::unique_ptr<Application> make_application(ShellOptions options) {
  return std::make_unique<AppImpl>(std::move(options));
}

}  // namespace zarvo::shell
