// The log file, the libraries' messages in the log, and standard error through the log: the
// web process and the program's other children inherit standard error, and their warnings
// belong in the log file as much as the program's own.
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/dirs.h"
#include "shell/shell.h"

namespace zarvo::shell {
namespace {

// The log file's sink once attached; standard error's lines go to it alone, since standard
// error itself already shows them where standard output would.
std::mutex file_sink_mutex;
std::shared_ptr<spdlog::sinks::sink> file_sink;

std::shared_ptr<spdlog::sinks::sink> log_file_sink() {
  std::lock_guard lock(file_sink_mutex);
  return file_sink;
}

}  // namespace

Status attach_log_file(const std::string& identifier, const std::string& name) {
  if (identifier.empty() || identifier.find('/') != std::string::npos || name.empty() ||
      name.find('/') != std::string::npos) {
    return make_error("no valid name for the log file");
  }
  const std::filesystem::path dir =
      platform::xdg_dir("XDG_STATE_HOME", ".local/state").value_or(".") / identifier / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());
  try {
    // Bounded: a program that runs for months keeps at most four files of 5 MiB.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (dir / (name + ".log")).string(), 5 * 1024 * 1024, 3);
    log::add_sink(sink);
    std::lock_guard lock(file_sink_mutex);
    file_sink = std::move(sink);
  } catch (const std::exception& e) {
    return make_error("cannot open the log file: " + std::string(e.what()));
  }
  return {};
}

namespace {

spdlog::level::level_enum log_level(GLogLevelFlags flags) {
  if (flags & G_LOG_LEVEL_ERROR) return spdlog::level::critical;
  if (flags & G_LOG_LEVEL_CRITICAL) return spdlog::level::err;
  if (flags & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
  return spdlog::level::debug;
}

std::string_view field_text(const GLogField& field) {
  const char* text = static_cast<const char*>(field.value);
  if (text == nullptr) return {};
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

// Any thread: GLib calls the writer on the thread that logs. GLib itself aborts after it for
// an error, or a message made fatal.
GLogWriterOutput write_library_message(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                       gpointer) {
  std::string domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      domain = field_text(fields[i]);
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    }
  }
  if (g_log_writer_default_would_drop(flags, domain.empty() ? nullptr : domain.c_str())) {
    return G_LOG_WRITER_HANDLED;
  }
  log::get(domain.empty() ? "glib" : domain)->log(log_level(flags), "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_messages_to_log() {
  // GLib takes one writer per process and aborts on a second.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_library_message, nullptr, nullptr); });
}

namespace {

// The target of one line of standard error: the process's name in GLib's prefix
// ("** (WebKitWebProcess:4242): WARNING **: ..." or "(name:4242): Domain-WARNING **: ..."),
// else "stderr".
std::string line_target(std::string_view line) {
  if (line.starts_with("** ")) line.remove_prefix(3);
  const std::size_t colon = line.find(':');
  const std::size_t close = line.find("): ");
  if (!line.starts_with('(') || colon == std::string_view::npos ||
      close == std::string_view::npos || colon < 2 || colon + 1 >= close ||
      line.substr(colon + 1, close - colon - 1).find_first_not_of("0123456789") !=
          std::string_view::npos) {
    return "stderr";
  }
  return std::string(line.substr(1, colon - 1));
}

// GLib's level in a line; warning for any other text on standard error.
spdlog::level::level_enum line_level(std::string_view line) {
  if (line.find("CRITICAL **") != std::string_view::npos) return spdlog::level::err;
  if (line.find("ERROR **") != std::string_view::npos) return spdlog::level::critical;
  if (line.find("-Message: ") != std::string_view::npos) return spdlog::level::info;
  return spdlog::level::warn;
}

// Standard error as a pipe. Everything is copied to the real standard error unchanged, at
// once; whole lines also go to the log file. Only this reader and flush() touch the pipe's
// read end, one at a time.
class StandardErrorPipe {
 public:
  // Longer lines are logged in parts of this size.
  static constexpr std::size_t kLongestLine = 16 * 1024;

  StandardErrorPipe(int read_end, int real_stderr) : read_end_(read_end), real_(real_stderr) {}

  // The reader's thread: waits for output, drains it, until every writer has gone.
  void read_until_closed() {
    pollfd wait{read_end_, POLLIN, 0};
    for (;;) {
      const int ready = poll(&wait, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      std::lock_guard lock(mutex_);
      if (!drain() && (wait.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    }
  }

  // Any thread: hands on whatever the pipe holds now, a last unfinished line too.
  void flush() {
    std::lock_guard lock(mutex_);
    drain();
    if (!line_.empty()) log_line();
  }

  // Any thread.
  void write_real(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(real_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to show it; the log file still has it
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  // Reads until the pipe is empty; whether anything was read. Under mutex_.
  bool drain() {
    bool any = false;
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any;
      any = true;
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      write_real(chunk);
      for (char c : chunk) {
        if (c == '\n') {
          log_line();
        } else {
          line_ += c;
          if (line_.size() >= kLongestLine) log_line();
        }
      }
    }
  }

  // GLib puts an empty line before each warning; that one is left out. Under mutex_.
  void log_line() {
    if (!line_.empty()) {
      if (auto sink = log_file_sink()) {
        const std::string target = line_target(line_);
        try {
          sink->log(spdlog::details::log_msg(target, line_level(line_), line_));
          sink->flush();
        } catch (const std::exception&) {
          // A full or gone disk: the line has reached standard error, which is all there is.
        }
      }
    }
    line_.clear();
  }

  const int read_end_;
  const int real_;
  std::mutex mutex_;
  std::string line_;
};

std::atomic<StandardErrorPipe*> standard_error{nullptr};  // set once, never freed

Status start_standard_error_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return make_error(std::error_code(errno, std::generic_category()).message());
  const int real = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (real < 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
    const int saved = errno;
    if (real >= 0) close(real);
    close(ends[0]);
    close(ends[1]);
    return make_error(std::error_code(saved, std::generic_category()).message());
  }
  // Room for a burst while the reader is busy; writers block only once it is full, as they
  // would on a slow terminal.
  (void)fcntl(ends[1], F_SETPIPE_SZ, 1024 * 1024);
  auto* pipe = new StandardErrorPipe(ends[0], real);
  // Signals stay with the other threads: the reader must never run a handler that writes
  // to the pipe it drains.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(&StandardErrorPipe::read_until_closed, pipe).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(ends[0]);
    close(ends[1]);
    close(real);
    delete pipe;
    return make_error(e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // From here on descriptor 2, of this process and of every child started later, is the
  // pipe; dup2 leaves it open across exec.
  std::fflush(stderr);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  standard_error.store(pipe);
  return {};
}

}  // namespace

Status route_standard_error_to_log() {
  static std::once_flag once;
  static Status started;
  std::call_once(once, [] {
    started = start_standard_error_pipe();
    if (!started) started = make_error("standard error stays out of the log: " + started.error());
  });
  return started;
}

void flush_standard_error() {
  std::fflush(stderr);
  if (StandardErrorPipe* pipe = standard_error.load()) pipe->flush();
}

void write_standard_error_only(std::string_view text) {
  if (StandardErrorPipe* pipe = standard_error.load()) {
    pipe->write_real(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace zarvo::shell
