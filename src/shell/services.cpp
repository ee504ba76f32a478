// The shell's services: native dialogs and the launch-at-login entry.
#include <glib/gstdio.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/dirs.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "shell/shell_private.h"

namespace zarvo::shell {
namespace detail {
namespace {

// An XDG directory by the program's one rule; the working directory when there is no home.
std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  // Falls back to "." when the platform finds no directory at all.
  return platform::xdg_dir(variable, fallback).value_or(".");
}

// Each open dialog sits in pending_, keyed by its GObject, with its response handler id and the
// callback that ends it. finish removes the entry before running that callback, so a dialog
// answers at most once. cancel_all, which the destructor also runs, answers every dialog still
// open with GTK_RESPONSE_CANCEL.
class GtkDialogs final : public DialogService {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  ~GtkDialogs() override { cancel_all(); }

  void pick_folder(std::string title,
                   std::function<void(std::optional<std::string>)> done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent_(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The callback owns the chooser: it destroys and unrefs it before calling done. The path is
    // none unless the user accepted and a filename came back.
    add(G_OBJECT(chooser), [chooser, done = std::move(done)](int response) {
      std::optional<std::string> path;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
          path = name;
          g_free(name);
        }
      }
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
      g_object_unref(chooser);
      done(std::move(path));
    });
    // Shown only after add, so the response handler is connected before any answer can arrive.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void message(std::string title, std::string text, std::function<void()> done) override {
    GtkWidget* dialog = message_dialog(title, text, GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
    add(G_OBJECT(dialog), [dialog, done = std::move(done)](int) {
      gtk_widget_destroy(dialog);
      done();
    });
    gtk_widget_show(dialog);
  }

  void confirm(std::string title, std::string text, std::function<void(bool)> done) override {
    GtkWidget* dialog = message_dialog(title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL);
    add(G_OBJECT(dialog), [dialog, done = std::move(done)](int response) {
      gtk_widget_destroy(dialog);
      // Only GTK_RESPONSE_OK counts as yes; closing the dialog or cancel_all gives false.
      done(response == GTK_RESPONSE_OK);
    });
    gtk_widget_show(dialog);
  }

  // finish erases each entry it answers, so the loop ends. A dialog that a callback opens during
  // the loop is added to pending_ and cancelled as well.
  void cancel_all() override {
    while (!pending_.empty()) finish(pending_.begin()->first, GTK_RESPONSE_CANCEL);
  }

 private:
  struct Pending {
    gulong handler = 0;
    std::function<void(int)> finish;
  };

  GtkWidget* message_dialog(const std::string& title, const std::string& text, GtkMessageType type,
                            GtkButtonsType buttons) {
    // The text is an argument of "%s", never a format of its own.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent_(), GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
  }

  void add(GObject* dialog, std::function<void(int)> finish) {
    // Main thread: the user answered (or closed the dialog: a cancel).
    auto on_response = +[](GObject* object, int response, gpointer self) {
      static_cast<GtkDialogs*>(self)->finish(object, response);
    };
    const gulong id = g_signal_connect(dialog, "response", G_CALLBACK(on_response), this);
    pending_.emplace(dialog, Pending{id, std::move(finish)});
  }

  // Answers a dialog once; its callback may open the next dialog.
  void finish(GObject* dialog, int response) {
    auto it = pending_.find(dialog);
    if (it == pending_.end()) return;
    // The entry is moved out and erased before the callback runs, so a callback that opens another
    // dialog or calls cancel_all changes the map safely, and a repeated response for this dialog
    // finds nothing.
    Pending pending = std::move(it->second);
    pending_.erase(it);
    g_signal_handler_disconnect(dialog, pending.handler);
    pending.finish(response);
  }

  std::function<GtkWindow*()> parent_;
  std::map<GObject*, Pending> pending_;
};

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string name, std::vector<std::string> arguments, std::string comment,
               std::string icon)
      : name_(std::move(name)),
        arguments_(std::move(arguments)),
        comment_(std::move(comment)),
        icon_(std::move(icon)) {}

  Status enable() override {
    auto entry = path();
    if (!entry) return make_error(entry.error());
    auto program = platform::current_executable();
    if (!program) return make_error("cannot find the program: " + program.error());
    // Exec is the running executable followed by the stored arguments, each quoted by
    // desktop_exec_argument.
    std::string exec = desktop_exec_argument(program->string());
    for (const std::string& arg : arguments_) {
      exec += ' ';
      exec += desktop_exec_argument(arg);
    }
    std::string text =
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + desktop_string_value(name_) +
        "\n";
    // Comment and Icon lines are written only when non-empty.
    if (!comment_.empty()) text += "Comment=" + desktop_string_value(comment_) + "\n";
    if (!icon_.empty()) text += "Icon=" + desktop_string_value(icon_) + "\n";
    text += "Exec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    std::error_code ec;
    std::filesystem::create_directories(entry->parent_path(), ec);
    if (ec)
      return make_error("cannot create " + entry->parent_path().string() + ": " + ec.message());
    GError* error = nullptr;
    if (!g_file_set_contents(entry->c_str(), text.data(), static_cast<gssize>(text.size()),
                             &error)) {
      std::string message = "cannot write the autostart entry: " + std::string(error->message);
      g_error_free(error);
      return make_error(std::move(message));
    }
    return {};
  }

  Status disable() override {
    auto entry = path();
    if (!entry) return make_error(entry.error());
    std::error_code ec;
    // Removing a file that is already gone reports no error, so disabling twice succeeds.
    std::filesystem::remove(*entry, ec);
    if (ec) return make_error("cannot remove the autostart entry: " + ec.message());
    return {};
  }

  Result<bool> is_enabled() override {
    auto entry = path();
    if (!entry) return make_error(entry.error());
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(*entry, ec);
    // A missing file means "not enabled", not an error.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return make_error("cannot read the autostart entry: " + ec.message());
    }
    return present;
  }

 private:
  Result<std::filesystem::path> path() const {
    // The name must be non-empty, contain no '/', and not be "." or "..", so the entry stays one
    // file directly inside the autostart folder.
    if (name_.empty() || name_.find('/') != std::string::npos || name_ == "." || name_ == "..") {
      return make_error("no valid name for the autostart entry");
    }
    return xdg_dir("XDG_CONFIG_HOME", ".config") / "autostart" / (name_ + ".desktop");
  }

  std::string name_;
  std::vector<std::string> arguments_;
  std::string comment_;
  std::string icon_;
};

}  // namespace

// Escapes backslash, newline, tab and carriage return as Desktop Entry string escapes: a backslash
// becomes two, a newline becomes backslash-n.
std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktop_exec_argument(std::string_view arg) {
  // Reserved characters that make an argument need quotes.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // Quotes are added for an empty argument or one holding a reserved character: "--minimized"
  // stays bare, "My Files" gets double quotes.
  const bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (char c : arg) {
    // '%' is doubled in every argument, quoted or not, because Exec treats '%' as the start of a
    // field code.
    if (c == '%') {
      quoted += "%%";
    } else if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      quoted += '\\';
      quoted += c;
    } else {
      quoted += c;
    }
  }
  if (needs_quotes) quoted += '"';
  // The Exec key is a string value, so its backslashes are escaped once more.
  return desktop_string_value(quoted);
}

std::unique_ptr<DialogService> make_dialogs(std::function<GtkWindow*()> parent) {
  return std::make_unique<GtkDialogs>(std::move(parent));
}

std::unique_ptr<Autostart> make_autostart(std::string name, std::vector<std::string> arguments,
                                          std::string comment, std::string icon) {
  return std::make_unique<XdgAutostart>(std::move(name), std::move(arguments), std::move(comment),
                                        std::move(icon));
}

}  // namespace detail

}  // namespace zarvo::shell
