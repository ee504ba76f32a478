// Pieces of the GTK shell shared by its sources and reachable by its tests; not for the
// program's other units.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace zarvo::shell::detail {

// One argument of a desktop entry's Exec key: quoted where the Desktop Entry rules need it,
// with "%" doubled and the string value escapes applied.
std::string desktop_exec_argument(std::string_view arg);
// A desktop entry string value with its escapes (\\, \n, \t, \r).
std::string desktop_string_value(std::string_view text);

// Runs `fn` on the main context from any thread, never at once, even on the main thread.
void post_to_main(std::function<void()> fn);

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
std::string to_json_text(const Json& value);

// A new private folder (mode 0700) "<prefix>XXXXXX" for this run's files, in the user's
// runtime directory, or in the user's cache directory when the runtime directory is unusable.
// remove_run_dirs removes it with its files.
Result<std::string> make_run_dir(std::string_view prefix);
// Removes every folder that make_run_dir made; the application calls it when its loop ends,
// since the process ends without unwinding.
void remove_run_dirs();

// Whether `uri` is on the page's origin: scheme, host "localhost", no port.
bool is_page_origin(const char* uri);

class DialogService : public Dialogs {
 public:
  // Answers every dialog still open as cancelled (the main loop has ended). Main thread.
  virtual void cancel_all() = 0;
};

// Dialogs placed over the window that `parent` gives (may give none). Main thread.
std::unique_ptr<DialogService> make_dialogs(std::function<GtkWindow*()> parent);
// The XDG autostart entry "<name>.desktop" starting this executable with `arguments`, with
// the Comment and Icon keys when they are given.
std::unique_ptr<Autostart> make_autostart(std::string name, std::vector<std::string> arguments,
                                          std::string comment, std::string icon);

}  // namespace zarvo::shell::detail
