// The webview shell: a GTK application with one WebKitGTK view per window, an embedded-file
// URI scheme, a JavaScript bridge for named commands and events, a capability check for the
// shell's own operations, and the services the rest of the program needs (tray, dialogs,
// launch at login, opener, log file with standard error in it). It knows nothing of backups.
//
// Threads: everything here runs on the GTK main thread unless a comment says otherwise.
// Calls marked "any thread" carry their work to the main thread through the main context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/task_runtime.h"

namespace zarvo::shell {

// JSON values keep their members in insertion order, so records reach the page with their
// keys in the order they were written.
using Json = nlohmann::ordered_json;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// An image as 8-bit RGBA pixels, row by row.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// One file of the page, stored Brotli-compressed in the executable.
struct EmbeddedFile {
  std::string_view key;  // "/index.html"
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Decompressed bytes of the file with this key; none for an unknown key.
std::optional<std::string> embedded_file(const std::vector<EmbeddedFile>& table,
                                         std::string_view key);
// The media type for a key by its extension ("text/html", "text/javascript", "text/css", ...);
// "application/octet-stream" for an unknown extension.
std::string_view media_type_for(std::string_view key);

// The page of every window is served from this origin: a window's `page` "index.html" opens
// "zarvo://localhost/index.html". The view navigates only within it.
inline constexpr std::string_view kPageScheme = "zarvo";
inline constexpr std::string_view kPageOrigin = "zarvo://localhost";

struct WindowSettings {
  std::string label;  // "main"
  std::string page;   // "index.html"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  Rgba background;
  bool visible = true;
  bool centered = true;
};

// Which windows may call each of the shell's own operations. A pattern is a window label; "*"
// at its end matches any rest. The page calls an operation as invoke("shell:<operation>", args);
// args may carry "label" to address another window than the caller's. The operations:
//   app.name, app.version, app.identifier                         -> text
//   event.listen {event, handler}, event.unlisten {event, handler} -> null (used by the bridge)
//   event.emit {event, payload}                                   -> null
//   window.show, window.hide, window.close, window.set_focus, window.center -> null
//   window.is_visible, window.is_focused                          -> bool
//   window.inner_size, window.outer_size                          -> {width, height}
//   window.scale_factor                                           -> number
//   window.title                                                  -> text
// An operation not in the table, or whose patterns don't match the caller, is refused.
using Capability = std::map<std::string, std::vector<std::string>, std::less<>>;

// Whether the window `label` may call `operation`.
bool capability_allows(const Capability& capability, std::string_view operation,
                       std::string_view label);

// The names of the operations the shell carries out, in ascending order.
std::vector<std::string> served_shell_operations();

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain application identifier
  std::vector<WindowSettings> windows;
  Capability capability;
  std::vector<EmbeddedFile> files;
  std::optional<RgbaImage> window_icon;
};

// Answers one page call exactly once; later answers are ignored. Any thread. A responder
// dropped without an answer rejects the call with the shell's error, so no promise hangs.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const Json& value) = 0;
  // Answers with a value given as its JSON text, which must be one JSON value in UTF-8; the
  // page parses it as it stands.
  virtual void resolve_json_text(std::string text) = 0;
  virtual void reject(const std::string& error) = 0;
};

struct CommandCall {
  std::string command;
  Json args;                 // the page's argument object ({} when the page gave none)
  std::string window_label;  // the window whose page called
  std::shared_ptr<Responder> responder;
};

// Returns whether the call was taken over. A call not taken is rejected by the shell with
// its own "not found" error. Main thread.
using CommandHandler = std::function<bool(CommandCall&& call)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual bool is_visible() const = 0;
};

enum class WindowEventKind { kCloseRequested, kOther };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kOther;
  bool prevent_default = false;  // set by a handler to keep a close request from closing
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

class Application;
using SetupHook = std::function<Status(Application& app)>;

// What a start found in the user's session.
enum class InstanceRole {
  kFirst,         // this process is the one running copy
  kHandedOver,    // a copy runs already and has been told of this start
  kUnresponsive,  // a copy runs already but gave no answer in time; it was told nothing
};

// Launch at login: an XDG autostart entry for the product name.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// Native dialogs. The callbacks run on the main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A folder chooser; the path, or none when cancelled.
  virtual void pick_folder(std::string title,
                           std::function<void(std::optional<std::string>)> done) = 0;
  virtual void message(std::string title, std::string text, std::function<void()> done) = 0;
  virtual void confirm(std::string title, std::string text, std::function<void(bool)> done) = 0;
};

class Application {
 public:
  virtual ~Application() = default;

  // --- building (before run) ---
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void add_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  // Makes this process the one running copy of `identifier` (the application id, a name on
  // the session bus), before anything of the program is built. When a copy runs already this
  // start hands over to it: with `show_running` the running copy's activate handler has run
  // when this answers kHandedOver. A running copy that does not answer within a few seconds
  // (stopped, or its main loop hung) gives kUnresponsive. Without a session bus every start
  // is the first. An error without a display, or when the bus refuses the call.
  virtual Result<InstanceRole> claim_instance(const std::string& identifier, bool show_running) = 0;
  // Runs on the main thread when a later start hands over with `show_running`.
  virtual void set_activate_handler(std::function<void()> handler) = 0;
  // Creates the windows from the settings, runs the setup hook, then the GTK main loop.
  // Returns the exit code given to exit(), or an error when the application can't be built.
  virtual Result<int> run(AppSettings settings) = 0;

  // --- while running ---
  virtual Window* window(std::string_view label) = 0;
  // Sends an event with a JSON payload to every page and every native listener. Any thread.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  using ListenerId = std::uint64_t;
  // Native listener; runs on the main thread.
  virtual ListenerId listen(std::string event,
                            std::function<void(const Json& payload)> handler) = 0;
  virtual void unlisten(ListenerId id) = 0;
  // Ends the event loop; run() returns `code`. Any thread.
  virtual void exit(int code) = 0;
  // Runs `fn` on the main thread. Any thread; never waits.
  virtual void run_on_main(std::function<void()> fn) = 0;

  virtual platform::TaskRuntime& tasks() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Autostart& autostart() = 0;
  // Opens a path with the desktop's default application (GIO, never a shell).
  virtual Status open_path(const std::string& path) = 0;
  virtual const std::vector<std::string>& arguments() const = 0;  // argv, program name first
};

struct ShellOptions {
  std::vector<std::string> arguments;            // argv
  std::vector<std::string> autostart_arguments;  // e.g. {"--minimized"}
  std::string autostart_name;                    // the product name
  std::string autostart_comment;                 // what the program does; none when empty
  std::string autostart_icon;                    // an icon theme name; none when empty
};

// Initialises GTK and the shell's services. Call once, on the main thread. Without a display,
// run() answers an error.
std::unique_ptr<Application> make_application(ShellOptions options);

// The log file: <XDG_STATE_HOME or ~/.local/state>/<identifier>/logs/<name>.log, attached to
// the shared log sinks beside standard output.
Status attach_log_file(const std::string& identifier, const std::string& name);

// From now on the messages of GLib, GTK, WebKit and every other library that logs through
// GLib go to the shared log sinks, with the library's log domain as target, instead of
// standard error; those GLib itself would drop (debug output not asked for) stay dropped.
// Once per process; later calls do nothing.
void route_library_messages_to_log();

// From now on standard error, which the web process and the program's other children
// inherit, is a pipe read by a thread of its own: everything still reaches the real standard
// error as it was written, and each line also reaches the log file (not standard output),
// with the writer's name from GLib's prefix ("WebKitWebProcess") as target, else "stderr".
// Once per process, before any child starts; later calls answer as the first did.
Status route_standard_error_to_log();

// Hands what standard error holds now on to the real standard error and the log file; call it
// before the process ends, or the reader may not have seen the last lines. Any thread.
void flush_standard_error();

// Writes `text` to the real standard error only: for a message that is in the log already.
// Any thread.
void write_standard_error_only(std::string_view text);

}  // namespace zarvo::shell
