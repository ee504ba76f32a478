// How every restic run is composed and run: environment, global options, the executable
// beside the program, and the run-to-completion runner.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/repository_gate.h"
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
// With `ssh_log`, ssh writes its error output into that file instead of restic's. Fails only
// for an ssh destination that could be read as an option (a user or host beginning with "-")
// or that holds characters no quoting can carry to ssh as one argument.
Result<std::vector<std::string>> restic_global_args(const AppHandle& app, const AppConfig& config,
                                                    EnvVars& env,
                                                    const std::filesystem::path& ssh_log = {});

// The runner's command for the `restic` beside the program's executable.
Result<platform::Command> restic_command(const AppHandle& app);

// The running program's own executable, as the installed program finds restic beside it.
class ExecutableLocation final : public ProgramLocation {
 public:
  Result<std::filesystem::path> executable() override { return platform::current_executable(); }
};

// Where one run's output goes as it arrives. Each runs on the thread that runs restic.
struct ResticReaders {
  // One standard-output line, its "\n" removed, raw bytes; a line longer than the runner's
  // pieces is joined again before it comes here.
  std::function<void(std::string_view)> on_stdout_line;
  // Standard error's bytes as the runner delivers them (lines with their terminators).
  std::function<void(std::string_view)> on_stderr;
  // Before a retry: forget what the failed attempt delivered.
  std::function<void()> on_retry;
  // The signal that ended restic, when one did; may be empty.
  std::function<void(int)> on_signal = {};
};

// The one way restic runs: composes the environment and the global options (reading the
// keyring afresh), starts restic with them and `args`, and delivers its output until both
// streams have ended. The result is restic's exit code, absent when a signal ended it. The
// error is the text of a run that never started; `spawn_failure` begins it when the process
// could not be started.
// The program never collides with itself on a repository's lock: each run passes the
// repository's gate (GatePass, repository_gate.h), and the calling worker blocks there while
// it must wait (never call this on the main thread). A run that still fails on a lock, another
// process's, is retried once after `restic unlock`, which removes only stale locks.
Result<std::optional<int>> run_restic_with(
    const AppHandle& app, const AppConfig& config, const std::vector<std::string>& args,
    const ResticReaders& readers, std::string_view spawn_failure = "failed to run restic: ");

// Runs restic with the global options and `args` to its end. Each text is the stream's bytes
// as restic wrote them, with a final "\n" when the last line lacked one, decoded with U+FFFD
// for invalid UTF-8.
Result<ResticOutput> run_restic(const AppHandle& app, const AppConfig& config,
                                const std::vector<std::string>& args);

// The last `limit` bytes of a text that arrives in parts, starting on a whole character.
class TextTail {
 public:
  explicit TextTail(std::size_t limit) : limit_(limit) {}
  void append(std::string_view text);
  void clear() {
    tail_.clear();
    cut_ = false;
  }
  const std::string& text() const { return tail_; }
  // The tail without the rest of a line whose start was cut off.
  std::string_view from_line_start() const;

 private:
  std::size_t limit_;
  std::string tail_;
  bool cut_ = false;
};

// The first non-blank line, trimmed; "" when none.
std::string first_line(std::string_view text);

// What a failure says when ssh found that the server's host key has changed.
inline constexpr std::string_view kHostKeyChanged =
    "The server's host key has changed: someone may be intercepting the connection. If the "
    "server was reinstalled, remove its old key from your known_hosts file.";

// What a failure says when the server wanted a password and none was stored.
inline constexpr std::string_view kSftpPasswordNotSet = "SFTP password not set.";

// Why ssh could not connect, from restic's error output: a changed host key, said plainly, or
// the first line restic relayed from ssh or sshpass ("subprocess ssh…: …"). restic relays those
// lines as they come, before or after its own verdict; none when ssh gave no reason.
std::optional<std::string> connection_reason(std::string_view stderr_text);

// The line of restic's error output that its failure message ends in: the connection's reason
// when there is one, else first_line.
std::string restic_error_line(std::string_view stderr_text);

}  // namespace zarvo
