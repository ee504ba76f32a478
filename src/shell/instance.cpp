#include "shell/instance.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.h"

namespace zarvo::shell::detail {
namespace {

// Cancels `cancellable` when `timeout` has passed, unless it is destroyed first: a running
// copy that is stopped, or whose main loop hangs, never answers the bus calls of a later
// start, and GLib's own calls wait 25 s for it.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds timeout)
      // The deadline's thread: waits, then cancels.
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, timeout, [this] { return done_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest stands
};

// The message of `error`, which is freed.
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

Result<InstanceRole> SingleInstance::claim(const std::string& identifier, bool show_running,
                                           std::function<void()> on_activate) {
  if (instance_) return make_error("the instance has already been claimed");
  if (!g_application_id_is_valid(identifier.c_str())) {
    return make_error("\"" + identifier + "\" is no application id");
  }
  on_activate_ = std::move(on_activate);
  instance_.reset(
      G_APPLICATION(gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS)));
  GApplication* instance = instance_.get();
  // Main thread: the main loop dispatches the bus call of a later start.
  auto activated = +[](GApplication*, gpointer self) {
    auto* owner = static_cast<SingleInstance*>(self);
    if (owner->on_activate_) owner->on_activate_();
  };
  activated_ = SignalConnection(
      instance, g_signal_connect(instance, "activate", G_CALLBACK(activated), this));

  platform::GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  Deadline deadline(cancellable.get(), kAnswerTimeout);
  GError* error = nullptr;
  // A later start asks the running copy for its actions here, and fails when it has none.
  if (!g_application_register(instance, cancellable.get(), &error)) {
    if (g_cancellable_is_cancelled(cancellable.get())) {
      g_clear_error(&error);
      return InstanceRole::kUnresponsive;
    }
    return make_error("cannot register on the session bus: " + error_text(error));
  }
  if (!g_application_get_is_remote(instance)) {
    if (g_application_get_dbus_connection(instance) == nullptr) {
      log::lib()->warn("no session bus: a second start will not find this copy");
    }
    return InstanceRole::kFirst;
  }
  if (show_running) {
    if (auto status = activate_running(cancellable.get()); !status) {
      if (g_cancellable_is_cancelled(cancellable.get())) return InstanceRole::kUnresponsive;
      return make_error(status.error());
    }
  }
  return InstanceRole::kHandedOver;
}

// Asks the running copy to activate and waits for its answer, so that a copy that cannot be
// reached is reported rather than taken for shown. The platform data are the toolkit's own
// (the launcher's startup id), with which the running copy may raise its window.
Status SingleInstance::activate_running(GCancellable* cancellable) {
  GApplication* instance = instance_.get();
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  G_APPLICATION_GET_CLASS(instance)->add_platform_data(instance, &platform);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_application_get_dbus_connection(instance), g_application_get_application_id(instance),
      g_application_get_dbus_object_path(instance), "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
      cancellable, &error);
  if (reply == nullptr) {
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return make_error("the running copy did not answer: " + error_text(error));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace zarvo::shell::detail
