// Start-up: the managed state, the handlers and the settings, then the shell's event loop.
#pragma once

#include <memory>

#include "common/result.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace zarvo::lib {

// Loads the configuration, creates the managed state, installs the command handler, the
// window-event handler and the setup hook, builds the settings on a thread with an 8 MiB
// stack, and runs the application. Returns run()'s exit code or its error.
//
// The managed state is never freed: the task runtime's workers (the scheduler never ends)
// use it until the process exits, which the caller does right after.
Result<int> run_app(shell::Application& shell, std::unique_ptr<shell::TrayBackend> tray_backend);

// The whole program: logging, the shell's services, the hand-over to a copy that runs already
// (which ends the process with status 0), run_app; ends the process with the exit code given
// to Application::exit, or aborts with the failure on standard error.
[[noreturn]] void run(int argc, char** argv);

// The executable's entry: calls run.
[[noreturn]] void program_entry(int argc, char** argv);

}  // namespace zarvo::lib
