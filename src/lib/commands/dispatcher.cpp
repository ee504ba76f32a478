/*
 * Maps each command name the page sends to a typed body and answers the call once. `command_table`
 * builds a static array of rows. Each `row<Body>` checks at compile time that its argument kinds
 * equal the body's parameters, and wraps argument decoding plus the body call in a `std::function`
 * returning an `Answer`. `dispatch` finds the row by name. A `kMain` row runs `run_and_answer` at
 * once; a `kTask` row moves the whole call into a spawned task that does the same.
 * `run_and_answer` turns the `Answer`, or a thrown exception, into exactly one resolve or reject
 * on the call's responder.
 */
#include "lib/commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "lib/commands/backup_commands.h"
#include "lib/commands/config_commands.h"
#include "lib/commands/link_parser.h"
#include "lib/commands/settings_commands.h"
#include "lib/commands/setup_commands.h"
#include "lib/commands/snapshot_commands.h"

namespace zarvo::lib::commands {

namespace {

using Text = std::string;
using OptionalText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// One argument of a row: the page's member name; the kind is the type the body receives.
template <typename T>
struct Arg {
  // The member looked up in the page's argument object; the same text names the argument in error
  // messages.
  std::string_view name;
};

// These helpers only fix the kind `T`, which `row` compares with the body's parameter types, so
// `u16("port")` fits only a body taking `std::uint16_t`.
constexpr Arg<Text> text(std::string_view name) { return {name}; }
constexpr Arg<OptionalText> optional_text(std::string_view name) { return {name}; }
constexpr Arg<TextList> text_list(std::string_view name) { return {name}; }
constexpr Arg<std::uint32_t> u32(std::string_view name) { return {name}; }
constexpr Arg<std::uint16_t> u16(std::string_view name) { return {name}; }
constexpr Arg<bool> boolean(std::string_view name) { return {name}; }

// What the page sent, for the error text: only its type, never the value, which may be a
// password.
std::string_view given(const Json& value) {
  // All three number storages collapse to "a number"; the `default` covers any remaining JSON
  // kinds such as binary.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a bool";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "a number";
    default:
      return "an unsupported value";
  }
}

// What keeps a number from being a u16 or u32.
std::string_view number_fault(const Json& value) {
  // Order matters: floats are reported first, then negative signed integers (for example -1 gives
  // "a negative number"), and any other number is one too large, for example 70000 for a u16.
  if (value.is_number_float()) return "a floating-point number";
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
    return "a negative number";
  if (value.is_number()) return "a number out of range";
  return given(value);
}

Error invalid(std::string_view command, std::string_view arg, std::string_view expected,
              std::string_view got) {
  // For example: "invalid argument port of command test_connection: expected an integer from 0 to
  // 65535, got a negative number".
  return make_error("invalid argument " + std::string(arg) + " of command " + std::string(command) +
                    ": expected " + std::string(expected) + ", got " + std::string(got));
}

// A JSON integer that is not negative. Floats never count, 5.0 included: the parser keeps a
// number written with a point or an exponent as a float.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  // Unsigned storage is taken as is; signed storage counts only when it is zero or more, and is
  // then widened.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

template <typename T>
Result<T> decode(const Json& args, std::string_view command, Arg<T> arg) {
  // A payload that is not an object behaves as if every member were absent, so optional texts
  // become empty and every other kind is "missing".
  const auto it = args.is_object() ? args.find(std::string(arg.name)) : args.end();
  const Json* value = it == args.end() ? nullptr : &*it;
  if constexpr (std::is_same_v<T, OptionalText>) {
    // Absent and explicit null mean the same here, so an optional text is never a missing-argument
    // error.
    if (value == nullptr || value->is_null()) return OptionalText{};
    if (value->is_string()) return OptionalText{value->template get<std::string>()};
    return invalid(command, arg.name, "a text or null", given(*value));
  } else {
    // Only absence is "missing"; a null that is present falls through to the kind check and is
    // reported as "got null".
    if (value == nullptr) {
      return make_error("missing argument " + std::string(arg.name) + " of command " +
                        std::string(command));
    }
    if constexpr (std::is_same_v<T, Text>) {
      if (value->is_string()) return value->template get<std::string>();
      return invalid(command, arg.name, "a text", given(*value));
    } else if constexpr (std::is_same_v<T, TextList>) {
      // An empty list is accepted and gives an empty vector.
      if (!value->is_array()) return invalid(command, arg.name, "a list of texts", given(*value));
      TextList list;
      list.reserve(value->size());
      for (const Json& item : *value) {
        // The first non-text item rejects the whole list; for example ["a", 1] gives "got a list
        // holding a number".
        if (!item.is_string()) {
          return invalid(command, arg.name, "a list of texts",
                         "a list holding " + std::string(given(item)));
        }
        list.push_back(item.template get<std::string>());
      }
      return list;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (value->is_boolean()) return value->template get<bool>();
      return invalid(command, arg.name, "true or false", given(*value));
    } else {
      // Any kind without its own branch above must be one of these two widths, or compilation
      // stops here.
      static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint16_t>);
      // 65535 for u16 and 4294967295 for u32; the bound is compared in 64 bits, so no wrap occurs.
      constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
      const auto number = non_negative_integer(*value);
      // Port 22 passes; 65536 or 22.0 fails, with "a number out of range" or "a floating-point
      // number" as the reason.
      if (number && *number <= kMax) return static_cast<T>(*number);
      return invalid(command, arg.name, "an integer from 0 to " + std::to_string(kMax),
                     number_fault(*value));
    }
  }
}

// The parameter types of a body after the handle, without references and const.
template <typename F>
struct BodyParams;
// Only function pointers whose first parameter is `const App&` and that return `Reply` or
// `TextReply` match; any other body leaves `BodyParams` undefined and the row fails to compile.
template <typename R, typename... P>
requires std::is_same_v<R, Reply> || std::is_same_v<R, TextReply>
struct BodyParams<R (*)(const App&, P...)> {
  using type = std::tuple<std::remove_cvref_t<P>...>;
};

// One row of the table: the body is called with the decoded arguments. The kinds must be the
// body's parameter types exactly, so that no integer or bool is converted on the way.
template <auto Body, typename... T>
Command row(std::string_view name, Runs runs, Arg<T>... args) {
  // For example, `set_settings` takes two `std::uint32_t`, so its row must list `u32` twice;
  // giving `u16` is a compile error rather than a silent narrowing.
  static_assert(std::is_same_v<typename BodyParams<decltype(Body)>::type, std::tuple<T...>>,
                "the argument kinds of a row must be the body's parameters");
  // `name` and the `Arg` values are copied into the closure; `name` views a string literal, so it
  // outlives the table.
  return Command{name, runs, [name, args...](const App& app, const Json& json) -> Answer {
                   // Each slot starts empty and is filled in argument order until a decode fails.
                   std::tuple<std::optional<T>...> values;
                   std::optional<Error> failed;
                   const auto take = [&](auto& slot, auto arg) {
                     // Once one argument has failed, later ones are not decoded at all.
                     if (failed) return;
                     auto decoded = decode(json, name, arg);
                     if (decoded.ok()) {
                       slot = std::move(decoded).value();
                     } else {
                       failed = make_error(decoded.error());
                     }
                   };
                   // Left to right: the first argument that fails decides the error.
                   std::apply([&](auto&... slots) { (take(slots, args), ...); }, values);
                   // The body never runs when any argument failed.
                   if (failed) return Reply(std::move(*failed));
                   // Every slot is filled when nothing failed, so each dereference is valid; the
                   // values reach the body in row order.
                   return std::apply([&](const auto&... slots) { return Body(app, *slots...); },
                                     values);
                 }};
}

// Runs the row's decoding and body and answers the call with the outcome. A body that throws
// is answered with a failure text; what it threw goes to the log only. Runs on the thread the
// row's `runs` names.
void run_and_answer(const Command& command, const App& app, const shell::CommandCall& call) {
  const std::string name(command.name);
  // The preset failure answer stays in place when `run` throws, so a throwing body still gets an
  // answer.
  Answer answer = Reply(make_error("command " + name + " failed"));
  try {
    // `run` covers both the argument decoding and the body.
    answer = command.run(app, call.args);
  } catch (const std::exception& e) {
    // The exception's message goes only to the log; the page receives the generic "command …
    // failed" text.
    log::lib()->error("command {} failed: {}", name, e.what());
  } catch (...) {
    log::lib()->error("command {} failed", name);
  }
  // A `Reply` is resolved with its JSON value. A `TextReply` already holds serialized JSON and is
  // handed over as text, so it is not built into a `Json` value.
  if (Reply* reply = std::get_if<Reply>(&answer)) {
    if (reply->ok()) {
      call.responder->resolve(**reply);
    } else {
      call.responder->reject(reply->error());
    }
    return;
  }
  // `Answer` has only two alternatives, so this cannot fail after the `Reply` branch returned.
  TextReply& text = std::get<TextReply>(answer);
  if (text.ok()) {
    call.responder->resolve_json_text(std::move(text->text));
  } else {
    call.responder->reject(text.error());
  }
}

}  // namespace

std::span<const Command> command_table() {
  // A function-local static: built on the first call, and every later call sees the same rows.
  static const std::array<Command, 26> table = {
      row<&get_config>("get_config", Runs::kMain),
      row<&get_status>("get_status", Runs::kMain),
      row<&get_home_dir>("get_home_dir", Runs::kMain),
      row<&get_default_excludes>("get_default_excludes", Runs::kMain),
      row<&parse_config_url>("parse_config_url", Runs::kMain, text("url")),
      row<&set_folders>("set_folders", Runs::kMain, text_list("folders")),
      row<&set_excludes>("set_excludes", Runs::kMain, text_list("excludes")),
      row<&update_secrets>("update_secrets", Runs::kTask, optional_text("sftpPassword"),
                           optional_text("resticPassword")),
      row<&secrets_present>("secrets_present", Runs::kTask),
      row<&reset_app>("reset_app", Runs::kTask),
      row<&set_schedule>("set_schedule", Runs::kMain, text("schedule")),
      row<&set_settings>("set_settings", Runs::kMain, u32("bandwidthLimitKib"), u32("connections")),
      row<&set_paused>("set_paused", Runs::kMain, boolean("paused")),
      row<&get_autostart>("get_autostart", Runs::kMain),
      row<&set_autostart>("set_autostart", Runs::kMain, boolean("enabled")),
      row<&open_in_files>("open_in_files", Runs::kMain, text("path")),
      row<&test_connection>("test_connection", Runs::kTask, text("host"), text("user"), u16("port"),
                            text("path"), text("sftpPassword"), text("resticPassword")),
      row<&setup_connect>("setup_connect", Runs::kTask, text("host"), text("user"), u16("port"),
                          text("path"), text("sftpPassword"), text("resticPassword")),
      row<&backup_now>("backup_now", Runs::kTask),
      row<&run_retention>("run_retention", Runs::kTask),
      row<&pick_folder>("pick_folder", Runs::kTask),
      row<&pick_restore_dir>("pick_restore_dir", Runs::kTask),
      row<&list_snapshots>("list_snapshots", Runs::kTask),
      row<&get_stats>("get_stats", Runs::kTask),
      row<&list_dir>("list_dir", Runs::kTask, text("snapshotId"), text("path")),
      row<&restore_path>("restore_path", Runs::kTask, text("snapshotId"), optional_text("include"),
                         text("target")),
  };
  // The span views static storage and stays valid for the rest of the program.
  return table;
}

bool dispatch(std::span<const Command> table, const App& app, shell::CommandCall&& call) {
  // A linear search by exact name; with duplicate names the earlier row would win.
  const auto found = std::find_if(table.begin(), table.end(),
                                  [&](const Command& c) { return c.name == call.command; });
  // The call has not been moved from, so the shell can still serve it.
  if (found == table.end()) return false;
  const Command& command = *found;
  if (command.runs == Runs::kMain) {
    // Answered before `dispatch` returns, on the calling thread.
    run_and_answer(command, app, call);
    return true;
  }
  // Copied before `call` moves into the task closure, so the call can still be rejected if `spawn`
  // throws and the closure is destroyed.
  const std::shared_ptr<shell::Responder> responder = call.responder;
  try {
    // Worker thread: decodes, runs the body (which may wait for restic or a dialog), answers.
    app.shell->tasks().spawn(
        [command, app, call = std::move(call)] { run_and_answer(command, app, call); });
  } catch (const std::exception& e) {
    // Logs the reason and rejects, so the call is still answered once.
    log::lib()->error("command {} could not be started: {}", command.name, e.what());
    responder->reject("command " + std::string(command.name) + " could not be started");
  }
  // True in both branches: the name was in the table, and the call is either running or already
  // rejected.
  return true;
}

}  // namespace zarvo::lib::commands

namespace zarvo::lib {

// Each call uses the one static table.
bool invoke_handler(const App& app, shell::CommandCall&& call) {
  return commands::dispatch(commands::command_table(), app, std::move(call));
}

}  // namespace zarvo::lib
