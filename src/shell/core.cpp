// The state of a running application: finding windows, close requests and page dialogs,
// answers and events on their way to the pages, and posts to the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "shell/core.h"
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
  // Appended piece by piece: g++ 12 takes "[" + a temporary for an overlapping copy at -O3.
  std::string head = "[";
  head += std::to_string(id);
  head += ok ? ",true," : ",false,";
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
          std::string message = "[";
          message += to_json_text(Json(event));
          message += ",";
          message += text;
          message += "]";
          args = g_variant_ref_sink(text_argument(message));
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

}  // namespace zarvo::shell
