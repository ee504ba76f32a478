// The GTK application: builds the web context and the windows from the settings, runs the main
// loop, and hands the running state (core.cpp) to the callers of the shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <string_view>
#include <utility>

#include "platform/glib_ptr.h"
#include "shell/bridge.h"
#include "shell/core.h"
#include "shell/instance.h"
#include "shell/page_scheme.h"
#include "shell/shell.h"
#include "shell/shell_private.h"

namespace zarvo::shell {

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

  Result<InstanceRole> claim_instance(const std::string& identifier, bool show_running) override {
    if (!display_ok_) return make_error("cannot open the display");
    // Main thread.
    return instance_.claim(identifier, show_running, [this] {
      if (activate_handler_) activate_handler_();
    });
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
  detail::SingleInstance instance_;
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
