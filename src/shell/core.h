// The state of a running application, shared by the application, the bridge and the shell's
// operations. Main thread unless a member says otherwise.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/glib_ptr.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace zarvo::shell::detail {

struct NativeListener {
  std::string event;
  std::function<void(const Json&)> handler;
};

// Lives in a shared_ptr so that answers and posts from other threads can find out on the main
// thread whether it still exists.
class Core final : public std::enable_shared_from_this<Core>, public WindowHost {
 public:
  Core();
  ~Core() override;

  AppSettings settings;
  CommandHandler command_handler;
  std::vector<WindowEventHandler> window_event_handlers;
  Dialogs* dialogs = nullptr;
  platform::GObjectPtr<WebKitWebContext> context;
  std::vector<std::unique_ptr<WindowImpl>> windows;
  std::string token;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  int automation_sessions = 0;  // WebDriver sessions under way (test builds)

  std::mutex listeners_mutex;
  std::map<Application::ListenerId, NativeListener> native_listeners;
  Application::ListenerId next_listener = 1;

  WindowImpl* find(std::string_view label);
  void quit(int code);

  // Answers longer than this many bytes of JSON reach the page in parts of at most this size,
  // one part a main-loop turn. Handing text over as an argument costs this loop about 8 ms a
  // MB (up to 40 ms a MB on a loaded machine), and the page's side of one large argument
  // grows faster than its size.
  static constexpr std::size_t kReplyPart = 512 * 1024;

  // Sends the answer to call `id`, the message [id, ok, value] with `value` as JSON text, to
  // the page that made the call, unless it has gone since.
  void reply(const std::string& label, std::uint64_t serial, std::int64_t id, bool ok,
             std::string value);
  void deliver_event(const std::string& event, const Json& payload, const std::string& text);

  bool close_requested(WindowImpl& window) override;
  void page_closed(WindowImpl& window) override;
  void window_destroyed(WindowImpl& window) override;
  void message_received(WindowImpl& window, JSCValue* value) override;  // bridge.cpp
  bool script_dialog(WindowImpl& window, WebKitScriptDialog* dialog) override;
};

// Carries out the shell operation `operation` for the page of `caller`, or refuses it.
void run_shell_operation(Core& core, WindowImpl& caller, const std::string& operation,
                         const Json& args, const std::shared_ptr<Responder>& responder);

}  // namespace zarvo::shell::detail
