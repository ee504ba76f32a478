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

// Events wait here between the reader thread and the consumer. Bounded, so that a child that
// writes faster than the consumer reads is slowed down by its full pipe.
class EventChannel {
 public:
  // Reader thread. Waits while the queue is full; drops the event once the consumer is gone.
  void push(ProcessEvent event) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return abandoned_ || !full(); });
    if (abandoned_) return;
    bytes_ += event.data.size();
    queue_.push_back(std::move(event));
    ready_.notify_one();
  }

  // Reader thread, once the child has been reaped and both streams have ended.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  // Consumer thread.
  std::optional<ProcessEvent> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    ProcessEvent event = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= event.data.size();
    space_.notify_one();
    return event;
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
  static constexpr std::size_t kMaxEvents = 1024;
  static constexpr std::size_t kMaxBytes = 4 * kMaxLineBytes;

  bool full() const { return queue_.size() >= kMaxEvents || (bytes_ >= kMaxBytes); }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<ProcessEvent> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Splits one stream's bytes into lines (with their "\n") and pieces of kMaxLineBytes.
class LineSplitter {
 public:
  LineSplitter(ProcessEvent::Kind kind, EventChannel& channel) : kind_(kind), channel_(channel) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      const std::size_t room = kMaxLineBytes - pending_.size();
      const std::size_t nl = data.substr(0, room).find('\n');
      if (nl != std::string_view::npos) {
        pending_.append(data.substr(0, nl + 1));
        data.remove_prefix(nl + 1);
        flush();
      } else if (data.size() >= room) {
        pending_.append(data.substr(0, room));
        data.remove_prefix(room);
        flush();
      } else {
        pending_.append(data);
        data = {};
      }
    }
  }

  // The last line of the stream, which may lack its "\n".
  void finish() {
    if (!pending_.empty()) flush();
  }

 private:
  void flush() {
    channel_.push(ProcessEvent{kind_, std::move(pending_), std::nullopt});
    pending_.clear();
  }

  ProcessEvent::Kind kind_;
  EventChannel& channel_;
  std::string pending_;
};

// Runs on the process's own reader thread: drains both pipes until both end, then reaps the
// child by its pid and closes the channel. Owns the two descriptors.
void read_and_reap(pid_t pid, int out_fd, int err_fd, std::shared_ptr<EventChannel> channel) {
  LineSplitter out_lines(ProcessEvent::Kind::kStdout, *channel);
  LineSplitter err_lines(ProcessEvent::Kind::kStderr, *channel);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  LineSplitter* splitters[2] = {&out_lines, &err_lines};
  std::string buffer(kMaxLineBytes, '\0');
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      channel->push(ProcessEvent{ProcessEvent::Kind::kError, os_error_text(code), std::nullopt});
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        splitters[i]->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        const int code = errno;
        channel->push(ProcessEvent{ProcessEvent::Kind::kError, os_error_text(code), std::nullopt});
      }
      splitters[i]->finish();
      close(fds[i].fd);
      fds[i].fd = -1;  // poll ignores negative descriptors
      --open_streams;
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  int status = 0;
  pid_t got = -1;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  std::optional<int> exit_code;
  if (got == pid && WIFEXITED(status)) exit_code = WEXITSTATUS(status);
  channel->push(ProcessEvent{ProcessEvent::Kind::kTerminated, {}, exit_code});
  channel->close();
}

class PosixRunningProcess final : public RunningProcess {
 public:
  PosixRunningProcess(pid_t pid, std::shared_ptr<EventChannel> channel, std::thread reader)
      : pid_(pid), channel_(std::move(channel)), reader_(std::move(reader)) {}

  // The reader thread outlives this object when the child is still running: it drains and
  // reaps on its own, so an early drop leaves neither a zombie nor a blocked child.
  ~PosixRunningProcess() override {
    channel_->abandon();
    reader_.detach();
  }

  std::optional<ProcessEvent> next() override { return channel_->pop(); }
  int pid() const override { return pid_; }

 private:
  pid_t pid_;
  std::shared_ptr<EventChannel> channel_;
  std::thread reader_;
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

}  // namespace

Result<std::unique_ptr<RunningProcess>> PosixProcessLauncher::spawn(const Command& command) {
  const std::string program = command.program.string();
  std::vector<std::string> env = child_environment(command.env);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec from the start, so that a child spawned by another thread meanwhile does not
  // inherit them.
  FdPair out, err;
  if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) {
    return make_error(os_error_text(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  // Descriptors that some library opened without close-on-exec stay with us as well.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with default signal dispositions and an empty mask, whatever this
  // program (or the toolkit) ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return make_error(os_error_text(rc));

  close(out.fd[1]);
  out.fd[1] = -1;
  close(err.fd[1]);
  err.fd[1] = -1;
  auto channel = std::make_shared<EventChannel>();
  std::thread reader(read_and_reap, pid, out.fd[0], err.fd[0], channel);
  out.fd[0] = -1;
  err.fd[0] = -1;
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
