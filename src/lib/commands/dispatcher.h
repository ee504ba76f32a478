// The page's commands: one table of rows (name, argument kinds, where the body runs, body),
// and the entry point the shell hands every page call to. The dispatcher is the only code
// that reads the page's JSON arguments; the bodies get typed values.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include "lib/commands/command.h"

namespace zarvo::lib::commands {

// kMain: the body runs on the thread that delivers the call (the GTK main thread) and the
// call is answered before the dispatcher returns. kTask: the whole call moves into a
// detached task on the task runtime, which decodes, runs the body and answers.
enum class Runs { kMain, kTask };

// What a row's body answered, in either form.
using Answer = std::variant<Reply, TextReply>;

struct Command {
  std::string_view name;
  Runs runs;
  // Decodes the arguments in table order, then runs the body; the first argument that does
  // not decode answers the call instead. Runs on the thread `runs` says.
  std::function<Answer(const App& app, const Json& args)> run;
};

// The 26 commands.
std::span<const Command> command_table();

// Serves `call` from `table`: false for a name not in it (the call is left to the shell);
// otherwise true, with the call answered exactly once, also when the body throws or the
// task cannot be started. Main thread.
bool dispatch(std::span<const Command> table, const App& app, shell::CommandCall&& call);

}  // namespace zarvo::lib::commands

namespace zarvo::lib {

// The shell's command handler: dispatch over the command table. Main thread.
bool invoke_handler(const App& app, shell::CommandCall&& call);

}  // namespace zarvo::lib
