#include "shell/bridge.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "embedded/bridge_js.h"
#include "shell/core.h"

namespace zarvo::shell::detail {
namespace {

using json = Json;
using platform::GCharPtr;

// Answers one page call. Any thread: the answer travels to the main thread.
class PageResponder final : public Responder {
 public:
  PageResponder(std::weak_ptr<Core> core, std::string label, std::uint64_t serial, std::int64_t id,
                std::string command)
      : core_(std::move(core)),
        label_(std::move(label)),
        serial_(serial),
        id_(id),
        command_(std::move(command)) {}
  ~PageResponder() override {
    if (!answered_.exchange(true)) {
      send(false, to_json_text(json("command " + command_ + " ended without an answer")));
    }
  }
  void resolve(const json& value) override {
    if (!answered_.exchange(true)) send(true, to_json_text(value));
  }
  void resolve_json_text(std::string text) override {
    if (!answered_.exchange(true)) send(true, std::move(text));
  }
  void reject(const std::string& error) override {
    if (!answered_.exchange(true)) send(false, to_json_text(json(error)));
  }

 private:
  void send(bool ok, std::string text) {
    post_to_main([core = core_, label = label_, serial = serial_, id = id_, ok,
                  text = std::move(text)]() mutable {
      if (auto self = core.lock()) self->reply(label, serial, id, ok, std::move(text));
    });
  }

  std::weak_ptr<Core> core_;
  std::string label_;
  std::uint64_t serial_;
  std::int64_t id_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// Deeper messages are refused before anything copies them: copies and dumps of a JSON value
// recurse once per level.
constexpr int kMaxMessageDepth = 64;

// A message of the page as the bridge sends it: {token, id, command, args}.
struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  json message;
};

struct Message {
  json value;
  bool too_deep = false;  // parts nested deeper than kMaxMessageDepth were left out
};

// The message's JSON object, or none when it is not one. Containers below the depth limit are
// skipped while parsing, so a deep message costs no more than its text.
std::optional<Message> parse_message(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  GCharPtr text(jsc_value_to_string(value));
  Message message;
  const json::parser_callback_t cap = [&message](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxMessageDepth) {
      message.too_deep = true;
      return false;
    }
    return true;
  };
  message.value = json::parse(text.get(), cap, false);
  if (message.value.is_discarded() || !message.value.is_object()) return std::nullopt;
  return message;
}

bool has_token(const json& message, const std::string& token) {
  const auto it = message.find("token");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == token;
}

// The call's id and command, or none when either is missing or out of range.
std::optional<PageCall> read_call(json message) {
  const auto id_it = message.find("id");
  const auto command_it = message.find("command");
  if (id_it == message.end() || !id_it->is_number_unsigned() || command_it == message.end() ||
      !command_it->is_string()) {
    return std::nullopt;
  }
  const auto id = id_it->get<std::uint64_t>();
  if (id == 0 || id > (std::uint64_t{1} << 53)) return std::nullopt;
  std::string command = command_it->get<std::string>();
  return PageCall{id, std::move(command), std::move(message)};
}

// The call's argument object ({} when the page gave none); none when it is not an object.
std::optional<json> take_args(json& message) {
  const auto it = message.find("args");
  if (it == message.end() || it->is_null()) return json::object();
  if (!it->is_object()) return std::nullopt;
  return std::move(*it);
}

void run_command(Core& core, WindowImpl& window, std::string command, json args,
                 const std::shared_ptr<Responder>& responder) {
  bool taken = false;
  if (core.command_handler) {
    try {
      taken =
          core.command_handler(CommandCall{command, std::move(args), window.label(), responder});
    } catch (const std::exception& e) {
      log::lib()->error("command {} failed: {}", command, e.what());
      responder->reject("command " + command + " failed");
      return;
    }
  }
  if (!taken) responder->reject("command " + command + " not found");
}

// Answers a call that carries the page's token.
void dispatch(Core& core, WindowImpl& window, PageCall call, bool too_deep) {
  auto responder =
      std::make_shared<PageResponder>(core.weak_from_this(), window.label(), window.page_serial(),
                                      static_cast<std::int64_t>(call.id), call.command);
  if (too_deep) {
    return responder->reject("arguments of " + call.command + " are nested deeper than " +
                             std::to_string(kMaxMessageDepth) + " levels");
  }
  auto args = take_args(call.message);
  if (!args) return responder->reject("arguments of " + call.command + " must be an object");

  constexpr std::string_view kShellPrefix = "shell:";
  if (call.command.starts_with(kShellPrefix)) {
    run_shell_operation(core, window, call.command.substr(kShellPrefix.size()), *args, responder);
    return;
  }
  run_command(core, window, std::move(call.command), std::move(*args), responder);
}

}  // namespace

std::string to_json_text(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

Result<std::string> random_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      return make_error("no random bytes for the bridge token: " + os_error_text(errno));
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

std::string bridge_script(const std::string& token) {
  return std::string(embedded::bridge_js()) + "(" + to_json_text(json(token)) + ");";
}

// Main thread.
void Core::message_received(WindowImpl& window, JSCValue* value) {
  // Only the page of our origin, in the top frame (which alone knows the token), may call.
  // WebKitGTK does not say which frame sent a message, so the view's address stands for it.
  if (!window.on_page_origin()) {
    log::lib()->warn("bridge message from a foreign page in window {} dropped", window.label());
    return;
  }
  auto message = parse_message(value);
  if (!message) return;
  if (!has_token(message->value, token)) {
    if (message->too_deep) {
      log::lib()->warn("bridge message nested deeper than {} levels in window {} dropped",
                       kMaxMessageDepth, window.label());
    } else {
      log::lib()->warn("bridge message without the page's token in window {} dropped",
                       window.label());
    }
    return;
  }
  auto call = read_call(std::move(message->value));
  if (!call) return;
  dispatch(*this, window, std::move(*call), message->too_deep);
}

}  // namespace zarvo::shell::detail
