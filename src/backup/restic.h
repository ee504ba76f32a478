// How every restic run is composed and run: environment, global options, the executable
// beside the program, and the run-to-completion runner.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "engine/app_handle.h"
#include "platform/process.h"

namespace zarvo {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct ResticOutput {
  bool success = false;  // exit code 0
  std::string stdout_text;
  std::string stderr_text;
};

// RESTIC_REPOSITORY, RESTIC_PASSWORD, RESTIC_PROGRESS_FPS; fails with
// "Encryption password not set. Complete setup first." without a repository password.
Result<EnvVars> restic_env(const AppHandle& app, const AppConfig& config);

// The four or six global arguments; adds SSHPASS to `env` when an SFTP password is stored.
// Fails only for an ssh destination that could be read as an option (a user or host beginning
// with "-") or that holds characters no quoting can carry to ssh as one argument.
Result<std::vector<std::string>> restic_global_args(const AppHandle& app, const AppConfig& config,
                                                    EnvVars& env);

// The runner's command for the `restic` beside the program's executable.
Result<platform::Command> restic_command(const AppHandle& app);

// The running program's own executable, as the installed program finds restic beside it.
class ExecutableLocation final : public ProgramLocation {
 public:
  Result<std::filesystem::path> executable() override { return platform::current_executable(); }
};

// Runs restic with the global options and `args` to its end. Each text is the stream's bytes
// as restic wrote them, with a final "\n" when the last line lacked one, decoded with U+FFFD
// for invalid UTF-8.
Result<ResticOutput> run_restic(const AppHandle& app, const AppConfig& config,
                                const std::vector<std::string>& args);

// As run_restic, but hands each standard-output line (terminator removed, raw bytes) to
// `on_line` as it arrives instead of keeping it; a line longer than platform::kMaxLineBytes comes
// in pieces. The returned stdout_text is empty. `on_line` runs on the caller's thread.
Result<ResticOutput> run_restic_streaming(const AppHandle& app, const AppConfig& config,
                                          const std::vector<std::string>& args,
                                          const std::function<void(std::string_view)>& on_line);

// The first non-blank line, trimmed; "" when none.
std::string first_line(std::string_view text);

}  // namespace zarvo
