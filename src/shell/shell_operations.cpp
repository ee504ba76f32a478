// The shell's own operations that a page may call, behind the capability check: a table from
// the operation's name to its handler.
#include <functional>
#include <map>
#include <optional>

#include "shell/core.h"

namespace zarvo::shell {
namespace detail {
namespace {

using json = Json;

// Bundles one request's inputs for a handler. It holds references only, so it is valid just while
// run_shell_operation's frame is live, and a handler must finish with it before returning.
struct OperationCall {
  Core& core;
  WindowImpl& caller;
  const std::string& operation;
  const json& args;
  const std::shared_ptr<Responder>& responder;

  // Gives nullopt when the argument is absent or is not a JSON string, so {"label": 5} counts as
  // no label at all.
  std::optional<std::string> text_arg(const char* name) const {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
};

using Handler = std::function<void(OperationCall& call)>;

// Maps a Status onto the reply: success resolves with null, failure rejects with the status's
// error text.
void answer(OperationCall& call, const Status& status) {
  status ? call.responder->resolve(nullptr) : call.responder->reject(status.error());
}

// An operation on the window named by the "label" argument, the caller's own by default.
Handler on_window(std::function<void(OperationCall&, WindowImpl&)> body) {
  return [body = std::move(body)](OperationCall& call) {
    // A missing or non-string "label" falls back to the caller's own label, so the page can omit
    // it to act on its own window.
    const std::string label = call.text_arg("label").value_or(call.caller.label());
    WindowImpl* target = call.core.find(label);
    // Rejects by name when no window has that label, and the body is never run.
    if (target == nullptr) return call.responder->reject("window " + label + " not found");
    body(call, *target);
  };
}

// An operation on the event named by the "event" argument.
Handler on_event(std::function<void(OperationCall&, const std::string&)> body) {
  return [body = std::move(body)](OperationCall& call) {
    const auto event = call.text_arg("event");
    // An empty string is refused as well as a missing one, so no handler ever sees an empty event
    // name.
    if (!event || event->empty()) {
      return call.responder->reject(call.operation + " needs an event name");
    }
    body(call, *event);
  };
}

// A change of the caller's page listeners, which carries the page's handler id.
Handler on_listener(bool add) {
  return on_event([add](OperationCall& call, const std::string& event) {
    const auto it = call.args.find("handler");
    // The id must be a JSON integer; a float such as 3.0 or a numeric string is rejected.
    if (it == call.args.end() || !it->is_number_integer()) {
      return call.responder->reject(call.operation + " needs a handler id");
    }
    const std::int64_t handler = it->get<std::int64_t>();
    auto& listeners = call.caller.page_listeners;
    if (add) {
      // Adding the same event and handler twice stores two entries.
      listeners.emplace_back(event, handler);
    } else {
      // std::erase removes every matching pair, so one unlisten undoes any number of identical
      // listens; a pair that is not present is a no-op and still resolves.
      std::erase(listeners, std::make_pair(event, handler));
    }
    call.responder->resolve(nullptr);
  });
}

// For example, 800 and 600 give {"width": 800, "height": 600}.
json size_of(int width, int height) { return {{"width", width}, {"height", height}}; }

// The table is a function-local static, built once on first use; std::less<> lets lookups use any
// string-like key without building a std::string.
const std::map<std::string, Handler, std::less<>>& operations() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"app.name", [](OperationCall& c) { c.responder->resolve(c.core.settings.product_name); }},
      {"app.version", [](OperationCall& c) { c.responder->resolve(c.core.settings.version); }},
      {"app.identifier",
       [](OperationCall& c) { c.responder->resolve(c.core.settings.identifier); }},

      {"event.emit", on_event([](OperationCall& c, const std::string& event) {
         const auto it = c.args.find("payload");
         // A missing payload is sent as JSON null.
         const json payload = it == c.args.end() ? json(nullptr) : *it;
         // The event goes out both as JSON and as its text, produced once here rather than per
         // listener.
         c.core.deliver_event(event, payload, to_json_text(payload));
         c.responder->resolve(nullptr);
       })},
      {"event.listen", on_listener(true)},
      {"event.unlisten", on_listener(false)},

      {"window.show", on_window([](OperationCall& c, WindowImpl& w) { answer(c, w.show()); })},
      {"window.hide", on_window([](OperationCall& c, WindowImpl& w) { answer(c, w.hide()); })},
      {"window.set_focus",
       on_window([](OperationCall& c, WindowImpl& w) { answer(c, w.set_focus()); })},
      {"window.close", on_window([](OperationCall& c, WindowImpl& w) {
         // Answered first: closing may take the page with it.
         c.responder->resolve(nullptr);
         w.close();
       })},
      {"window.center", on_window([](OperationCall& c, WindowImpl& w) {
         // Centering has no Status to report, so it always resolves.
         w.center();
         c.responder->resolve(nullptr);
       })},
      {"window.is_visible",
       on_window([](OperationCall& c, WindowImpl& w) { c.responder->resolve(w.is_visible()); })},
      {"window.is_focused", on_window([](OperationCall& c, WindowImpl& w) {
         // gtk_window_is_active returns a gboolean, so it is compared with TRUE to give a plain
         // bool to the reply.
         c.responder->resolve(gtk_window_is_active(w.gtk_window()) == TRUE);
       })},
      {"window.inner_size", on_window([](OperationCall& c, WindowImpl& w) {
         int width = 0, height = 0;
         gtk_window_get_size(w.gtk_window(), &width, &height);
         c.responder->resolve(size_of(width, height));
       })},
      {"window.outer_size", on_window([](OperationCall& c, WindowImpl& w) {
         GdkRectangle frame{0, 0, 0, 0};
         // Frame extents need a realized GdkWindow; before that, the inner size is given instead.
         if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()))) {
           gdk_window_get_frame_extents(gdk_window, &frame);
         } else {
           gtk_window_get_size(w.gtk_window(), &frame.width, &frame.height);
         }
         c.responder->resolve(size_of(frame.width, frame.height));
       })},
      {"window.scale_factor", on_window([](OperationCall& c, WindowImpl& w) {
         c.responder->resolve(gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window())));
       })},
      {"window.title", on_window([](OperationCall& c, WindowImpl& w) {
         const char* title = gtk_window_get_title(w.gtk_window());
         // A window with no title set answers with an empty string rather than null.
         c.responder->resolve(title != nullptr ? title : "");
       })},
  };
  return table;
}

}  // namespace

void run_shell_operation(Core& core, WindowImpl& caller, const std::string& operation,
                         const json& args, const std::shared_ptr<Responder>& responder) {
  // The capability check comes before the lookup, so a name that is both unknown and disallowed is
  // reported as not allowed.
  if (!capability_allows(core.settings.capability, operation, caller.label())) {
    responder->reject("shell operation " + operation + " is not allowed for window " +
                      caller.label());
    return;
  }
  const auto& table = operations();
  const auto it = table.find(operation);
  if (it == table.end()) return responder->reject("shell operation " + operation + " not found");
  OperationCall call{core, caller, operation, args, responder};
  it->second(call);
}

}  // namespace detail

std::vector<std::string> served_shell_operations() {
  std::vector<std::string> names;
  // Names come out in the map's sorted order, not the order they were written.
  for (const auto& [name, handler] : detail::operations()) names.push_back(name);
  return names;
}

}  // namespace zarvo::shell
