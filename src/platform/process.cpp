#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "common/text.h"

extern char** environ;

namespace zarvo::platform {

namespace {

// The inherited environment with every added variable replacing one of the same name.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : added) {
      if (key == name) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : added) out.push_back(key + "=" + value);
  return out;
}

// What the reader thread hands over: a piece of one stream as read (any number of lines, or
// part of one), the end of a stream, a read error, or the child's end.
struct Delivery {
  enum class Kind { kData, kStreamEnd, kError, kTerminated };
  Kind kind;
  ProcessEvent::Kind stream = ProcessEvent::Kind::kStdout;  // for kData and kStreamEnd
  std::string data;
  std::optional<int> exit_code;
  std::optional<int> signal = std::nullopt;
};

// Deliveries wait here between the reader thread and the consumer. Bounded, so that a child
// that writes faster than the consumer reads is slowed down by its full pipe. Whole pieces
// cross it rather than lines: one hand-over between threads costs far more than cutting a
// piece into lines.
class DeliveryChannel {
 public:
  // Reader thread. Waits while the queue is full; drops the delivery once the consumer is gone.
  void push(Delivery delivery) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return abandoned_ || !full(); });
    if (abandoned_) return;
    bytes_ += delivery.data.size();
    queue_.push_back(std::move(delivery));
    ready_.notify_one();
  }

  // Reader thread, once the child has been reaped and both streams have ended.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  // Consumer thread.
  std::optional<Delivery> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Delivery delivery = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= delivery.data.size();
    space_.notify_one();
    return delivery;
  }

  // Consumer thread, when it stops listening: the reader goes on draining without queueing.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    queue_.clear();
    bytes_ = 0;
    space_.notify_all();
  }

 private:
  static constexpr std::size_t kMaxDeliveries = 64;
  static constexpr std::size_t kMaxBytes = 4 * kMaxLineBytes;

  bool full() const { return queue_.size() >= kMaxDeliveries || bytes_ >= kMaxBytes; }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Delivery> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Cuts the pieces of one stream into lines (with their "\n") and pieces of kMaxLineBytes, on
// the consumer's thread.
class LineCutter {
 public:
  // Takes a piece of the stream; the lines in it come out of next_line().
  void take(std::string piece) {
    piece_ = std::move(piece);
    pos_ = 0;
  }

  // The next whole line or full piece of a long line; none until more of the stream comes.
  std::optional<std::string> next_line() {
    while (pos_ < piece_.size()) {
      const std::string_view rest = std::string_view(piece_).substr(pos_);
      const std::size_t room = kMaxLineBytes - pending_.size();
      const std::size_t nl = rest.substr(0, room).find('\n');
      if (nl != std::string_view::npos) return cut(rest.substr(0, nl + 1));
      if (rest.size() >= room) return cut(rest.substr(0, room));
      pending_.append(rest);
      pos_ = piece_.size();
    }
    return std::nullopt;
  }

  // The stream's last line, which lacks its "\n"; none when the stream ended with one.
  std::optional<std::string> finish() {
    if (pending_.empty()) return std::nullopt;
    return std::exchange(pending_, std::string());
  }

 private:
  std::string cut(std::string_view part) {
    pos_ += part.size();
    std::string line = std::exchange(pending_, std::string());
    line.append(part);
    return line;
  }

  std::string piece_;
  std::size_t pos_ = 0;
  std::string pending_;  // the start of a line whose end has not come yet
};

// Reads whatever one pipe holds and hands it over. False once the stream has ended.
bool read_piece(int fd, ProcessEvent::Kind stream, std::string& buffer, DeliveryChannel& channel) {
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    channel.push(Delivery{Delivery::Kind::kData, stream,
                          std::string(buffer.data(), static_cast<std::size_t>(n)), std::nullopt});
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) {
    const int code = errno;
    channel.push(Delivery{Delivery::Kind::kError, stream, os_error_text(code), std::nullopt});
  }
  channel.push(Delivery{Delivery::Kind::kStreamEnd, stream, {}, std::nullopt});
  return false;
}

// The child's end, once it has ended: its exit code, or the signal that ended it.
Delivery reap(pid_t pid) {
  int status = 0;
  pid_t got = -1;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  Delivery end{Delivery::Kind::kTerminated, {}, {}, std::nullopt};
  if (got == pid && WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (got == pid && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// Runs on the process's own reader thread: drains both pipes until both end, then reaps the
// child by its pid and closes the channel. Owns the two descriptors.
void read_and_reap(pid_t pid, int out_fd, int err_fd, std::shared_ptr<DeliveryChannel> channel) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  const ProcessEvent::Kind streams[2] = {ProcessEvent::Kind::kStdout, ProcessEvent::Kind::kStderr};
  std::string buffer(kMaxLineBytes, '\0');
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      channel->push(Delivery{Delivery::Kind::kError, {}, os_error_text(code), std::nullopt});
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0)
          channel->push(Delivery{Delivery::Kind::kStreamEnd, streams[i], {}, std::nullopt});
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (read_piece(fds[i].fd, streams[i], buffer, *channel)) continue;
      close(fds[i].fd);
      fds[i].fd = -1;  // poll ignores negative descriptors
      --open_streams;
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  channel->push(reap(pid));
  channel->close();
}

class PosixRunningProcess final : public RunningProcess {
 public:
  PosixRunningProcess(pid_t pid, std::shared_ptr<DeliveryChannel> channel, std::thread reader)
      : pid_(pid), channel_(std::move(channel)), reader_(std::move(reader)) {}

  // The reader thread outlives this object when the child is still running: it drains and
  // reaps on its own, so an early drop leaves neither a zombie nor a blocked child.
  ~PosixRunningProcess() override {
    channel_->abandon();
    reader_.detach();
  }

  // Lines are cut here, on the consumer's thread, from the pieces the reader handed over.
  std::optional<ProcessEvent> next() override {
    for (;;) {
      if (current_ != nullptr) {
        if (std::optional<std::string> line = current_->cutter.next_line())
          return ProcessEvent{current_->kind, std::move(*line), std::nullopt};
        current_ = nullptr;
      }
      std::optional<Delivery> delivery = channel_->pop();
      if (!delivery) return std::nullopt;
      switch (delivery->kind) {
        case Delivery::Kind::kData:
          current_ = &stream(delivery->stream);
          current_->cutter.take(std::move(delivery->data));
          break;
        case Delivery::Kind::kStreamEnd:
          if (std::optional<std::string> last = stream(delivery->stream).cutter.finish())
            return ProcessEvent{delivery->stream, std::move(*last), std::nullopt};
          break;
        case Delivery::Kind::kError:
          return ProcessEvent{ProcessEvent::Kind::kError, std::move(delivery->data), std::nullopt};
        case Delivery::Kind::kTerminated:
          return ProcessEvent{
              ProcessEvent::Kind::kTerminated, {}, delivery->exit_code, delivery->signal};
      }
    }
  }

  int pid() const override { return pid_; }

 private:
  struct Stream {
    ProcessEvent::Kind kind;
    LineCutter cutter;
  };

  Stream& stream(ProcessEvent::Kind kind) {
    return kind == ProcessEvent::Kind::kStdout ? stdout_ : stderr_;
  }

  pid_t pid_;
  std::shared_ptr<DeliveryChannel> channel_;
  std::thread reader_;
  Stream stdout_{ProcessEvent::Kind::kStdout, {}};
  Stream stderr_{ProcessEvent::Kind::kStderr, {}};
  Stream* current_ = nullptr;  // the stream whose piece is being cut
};

// Closes the descriptors it holds unless released.
struct FdPair {
  int fd[2] = {-1, -1};
  ~FdPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

// argv and envp for posix_spawn, pointing into the strings they were made from.
struct SpawnVectors {
  std::string program;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit SpawnVectors(const Command& command)
      : program(command.program.string()), env(child_environment(command.env)) {
    argv.push_back(program.data());
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The child's standard streams (stdin from /dev/null, stdout and stderr into the pipes) and its
// start: default signal dispositions and an empty mask, whatever this program (or the
// toolkit) ignores or blocks. Returns posix_spawn's error number.
int start_child(const SpawnVectors& v, int out_write, int err_write, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write, STDERR_FILENO);
  // Descriptors that some library opened without close-on-exec stay with us as well.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc =
      posix_spawn(&pid, v.program.c_str(), &actions, &attr, v.argv.data(), v.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int release(int& fd) { return std::exchange(fd, -1); }

}  // namespace

Result<std::unique_ptr<RunningProcess>> PosixProcessLauncher::spawn(const Command& command) {
  const SpawnVectors vectors(command);
  // Close-on-exec from the start, so that a child spawned by another thread meanwhile does not
  // inherit them.
  FdPair out, err;
  if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) {
    return make_error(os_error_text(errno));
  }
  pid_t pid = -1;
  if (const int rc = start_child(vectors, out.fd[1], err.fd[1], pid); rc != 0) {
    return make_error(os_error_text(rc));
  }
  // Only the child writes: the streams end when it (and whatever inherited them) is gone.
  close(release(out.fd[1]));
  close(release(err.fd[1]));
  auto channel = std::make_shared<DeliveryChannel>();
  std::thread reader(read_and_reap, pid, release(out.fd[0]), release(err.fd[0]), channel);
  return std::unique_ptr<RunningProcess>(
      std::make_unique<PosixRunningProcess>(pid, std::move(channel), std::move(reader)));
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(os_error_text(ec.value()));
  return p;
}

}  // namespace zarvo::platform
