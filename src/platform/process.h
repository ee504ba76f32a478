// The process runner: starts an executable with an argument vector (never through a shell)
// and added environment variables, and streams its output lines and its end to the caller.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarvo::platform {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // not including argv[0]
  // Added to the inherited environment; a variable of the same name is replaced.
  std::vector<std::pair<std::string, std::string>> env;
};

struct ProcessEvent {
  enum class Kind {
    kStdout,      // `data`: one line with its "\n" still attached (the last line may lack it)
    kStderr,      // likewise for standard error
    kTerminated,  // `exit_code`, or `signal` when a signal ended the child
    kError,       // `data`: a read error's description; the stream goes on or ends
  };
  Kind kind;
  std::string data;
  std::optional<int> exit_code;
  std::optional<int> signal = std::nullopt;
};

// One started child. Both pipes are drained by the runner's reader thread concurrently; what it
// reads is queued in pieces with a bounded buffer, so a child that floods its output is slowed
// down, not buffered. next() cuts the pieces into lines on the caller's thread.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  // Blocks until the next event; none once the channel is closed (the child has been reaped
  // and both streams are at their end). Called from one thread at a time.
  virtual std::optional<ProcessEvent> next() = 0;
  virtual int pid() const = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The error is the system's description of why the child could not be started.
  virtual Result<std::unique_ptr<RunningProcess>> spawn(const Command& command) = 0;
};

// Lines longer than this are delivered in pieces of exactly this size, so that one huge line
// cannot make the runner's memory grow without bound; a whole line with its "\n" is at most this
// long, so a piece without "\n" shorter than this is always a stream's last line.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// posix_spawn with close-on-exec pipes; the child inherits no other descriptor.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<RunningProcess>> spawn(const Command& command) override;
};

// The absolute path of the running program's executable (from /proc/self/exe).
Result<std::filesystem::path> current_executable();

}  // namespace zarvo::platform
