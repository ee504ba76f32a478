/*
 * Starts a private sshd for tests in two steps. SshdServer::start first runs prepare_user, which
 * holds a machine-wide file lock while it reuses or creates a shared password, stored in a file
 * under /run, and makes sure the login user exists. It then runs launch, which creates a host key,
 * an ssh wrapper and an sshd config on a probed loopback port, spawns sshd and polls until it
 * accepts connections, moving to another port after a failed try. pid_ lets signal_all stop or
 * resume sshd and its descendants, and the destructor ends it. SharedSshdEnvironment keeps one
 * server per test program and publishes it through shared_sshd.
 */
#include "sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

// Passed to posix_spawn(p) so spawned tools and sshd inherit this process's environment, PATH
// included.
extern char** environ;

namespace zarvo::test {
namespace fs = std::filesystem;

namespace {

// Shared by every test program on the machine: the lock serialises creating the user and
// setting its password, the file keeps the password so that servers of programs running at
// the same time accept the same one.
constexpr const char* kLockPath = "/run/zarvo-sshd-fixture.lock";
constexpr const char* kPasswordPath = "/run/zarvo-sshd-fixture.password";
// Appended to the stored core to form the login password; only the core goes into the password
// file.
constexpr std::string_view kPasswordTail = " q'\"\\$;x";
// remove_stale_remote_dirs reads the process id that follows this prefix in a directory name.
constexpr std::string_view kRemoteDirPrefix = "zarvo-e2e-";

// Runs a tool to its end with `input` on its standard input; its output lands in `log`.
Result<int> run_tool(const std::vector<std::string>& argv, std::string_view input,
                     const fs::path& log) {
  int in_pipe[2];
  // Both ends are close-on-exec, so the child keeps only the read end through the dup2 onto its
  // stdin. If the child inherited the write end, it would never see end of input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the addopen above: stderr becomes a copy of the log descriptor, so both streams
  // append to one file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0]; rc is an error number itself, not a value set in
  // errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its read end, so that closing the write end below gives the child end of
  // file.
  close(in_pipe[0]);
  if (rc != 0) {
    close(in_pipe[1]);
    return make_error(argv[0] + ": " + strerror(rc));
  }
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
    // A failed or zero write stops feeding input; the exit status alone then decides the outcome.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
  int status = 0;
  // Retries only when a signal interrupted the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal is an error; any exit code, nonzero included, goes back for run_ok to
  // judge.
  if (!WIFEXITED(status)) return make_error(argv[0] + " was killed");
  return WEXITSTATUS(status);
}

// A nonzero exit becomes an error that carries the whole log, which also holds the output of
// earlier tools that wrote to the same file.
Status run_ok(const std::vector<std::string>& argv, std::string_view input, const fs::path& log) {
  auto rc = run_tool(argv, input, log);
  if (!rc) return make_error(rc.error());
  if (*rc != 0) {
    return make_error(argv[0] + " exited with " + std::to_string(*rc) + ": " + read_file(log));
  }
  return {};
}

std::string random_core() {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string core;
  // 24 picks from 62 letters and digits, each drawn from a fresh random_device.
  for (int i = 0; i < 24; ++i) core += kChars[pick(device)];
  return core;
}

// Binding port 0 on loopback lets the kernel choose an unused port, which getsockname reads back.
// Closing the socket frees it for sshd, so another process can take it first; launch retries for
// that reason.
Result<std::uint16_t> free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is copied before close, which could change it.
    const std::string reason = strerror(errno);
    close(fd);
    return make_error("bind: " + reason);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Readiness probe: true once a TCP connect to the loopback port succeeds.
bool accepts_connections(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Removes repositories that crashed or killed runs left behind (their process is gone).
void remove_stale_remote_dirs(const fs::path& home) {
  // With an error code, an unreadable or missing home gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kRemoteDirPrefix, 0) != 0) continue;
    // atol stops at the next '-', so "zarvo-e2e-4321-2-abc123" gives 4321. Names without digits
    // there give 0 and are skipped.
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + kRemoteDirPrefix.size()));
    // Signal 0 only tests whether the process exists. Only ESRCH, meaning no such process, removes
    // the directory; any other error keeps it.
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

RemoteDir::~RemoteDir() {
  std::error_code ec;
  // Errors are ignored; the path may never have been created if restic did not run.
  fs::remove_all(path_, ec);
}

Result<std::unique_ptr<SshdServer>> SshdServer::start() {
  // Checked first because useradd, chpasswd and the files under /run all need root.
  if (geteuid() != 0) return make_error("the sshd fixture needs root");
  std::unique_ptr<SshdServer> server(new SshdServer());
  if (auto st = server->prepare_user(); !st) return make_error("test user: " + st.error());
  if (auto st = server->launch(); !st) return make_error("sshd: " + st.error());
  return server;
}

Status SshdServer::prepare_user() {
  const fs::path log = dir_ / "setup.log";
  // The same file for every test program: LOCK_EX waits until another program has finished its
  // user setup.
  const int lock = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return make_error(std::string("lock: ") + strerror(errno));
  flock(lock, LOCK_EX);
  // Runs the locked steps as a lambda, so every return inside it still reaches the unlock below.
  Status result = [&]() -> Status {
    // read_file gives an empty string for a missing file, so the first program on the machine
    // creates and stores the core and later ones reuse it.
    password_core_ = read_file(kPasswordPath);
    if (password_core_.empty()) {
      password_core_ = random_core();
      const int fd = open(kPasswordPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return make_error(std::string("password file: ") + strerror(errno));
      const bool ok = write(fd, password_core_.data(), password_core_.size()) ==
                      static_cast<ssize_t>(password_core_.size());
      close(fd);
      if (!ok) return make_error("password file: short write");
    }
    password_ = password_core_ + std::string(kPasswordTail);
    // useradd runs only when the user is missing; chpasswd runs each time.
    if (getpwnam(std::string(kUser).c_str()) == nullptr) {
      if (auto st = run_ok({"useradd", "-m", "-s", "/bin/bash", std::string(kUser)}, "", log); !st)
        return st;
    }
    // Setting the same password again is harmless to servers already running, and repairs a
    // user whose password someone else changed.
    return run_ok({"chpasswd"}, std::string(kUser) + ":" + password_ + "\n", log);
  }();
  flock(lock, LOCK_UN);
  close(lock);
  if (!result) return result;

  // Looked up again after unlocking to find the home. Stale repositories are swept at every start.
  const passwd* entry = getpwnam(std::string(kUser).c_str());
  if (entry == nullptr || entry->pw_dir == nullptr) return make_error("no home directory");
  home_ = entry->pw_dir;
  remove_stale_remote_dirs(home_);
  return {};
}

Status SshdServer::launch() {
  const fs::path log = dir_ / "setup.log";
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  // Errors here are ignored; if sshd cannot start because of the directory, its log shows up in
  // the launch error.
  fs::permissions("/run/sshd", fs::perms(0755), ec);
  // -N "" gives the host key no passphrase; the key pair lands in dir_ as hostkey and hostkey.pub.
  if (auto st =
          run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "hostkey").string()},
                 "", log);
      !st)
    return st;
  std::string public_key = read_file(dir_ / "hostkey.pub");
  // Trailing line ends are stripped, so known_hosts_entry ends the key with exactly one newline.
  while (!public_key.empty() && (public_key.back() == '\n' || public_key.back() == '\r'))
    public_key.pop_back();
  public_key_ = public_key;

  shim_dir_ = dir_ / "bin";
  fs::create_directories(shim_dir_);
  // The wrapper passes every argument through "$@" to /usr/bin/ssh, only adding the path of this
  // server's own known_hosts file.
  write_file(shim_dir_ / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -o UserKnownHostsFile='" +
                                    (dir_ / "known_hosts").string() + "' \"$@\"\n");
  fs::permissions(shim_dir_ / "ssh", fs::perms(0755));

  std::string last_failure = "no attempt";
  // The free port may be taken again between probing and sshd's bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = free_port();
    if (!port) return make_error(port.error());
    // Set before the config and known_hosts are written, since both contain the port.
    port_ = *port;
    const fs::path config = dir_ / "sshd_config";
    // Allows password login for the test user alone, through PAM, with sftp served inside sshd.
    write_file(config, "Port " + std::to_string(port_) + "\nListenAddress " + host_ + "\nHostKey " +
                           (dir_ / "hostkey").string() + "\nPidFile " +
                           (dir_ / "sshd.pid").string() +
                           "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                           "PubkeyAuthentication no\nPermitRootLogin no\nUsePAM yes\n"
                           "AllowUsers " +
                           std::string(kUser) +
                           "\nSubsystem sftp internal-sftp\n"
                           // Tests hold dozens of restic runs in flight; sshd's default
                           // drops connections beyond ten that are still logging in.
                           "MaxStartups 100:30:200\n");
    // Rewritten on each attempt because the entry contains the port.
    write_file(dir_ / "known_hosts", known_hosts_entry());

    // setpriv makes the kernel kill sshd when this process dies, so a crashed or killed
    // test program leaves no server behind.
    std::vector<std::string> argv;
    // Without setpriv, sshd is started directly and argv begins with it.
    if (access("/usr/bin/setpriv", X_OK) == 0) argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL"};
    // -D keeps sshd in the foreground as the spawned child, so waitpid can see it exit. -e sends
    // its log to stderr, which goes to sshd.log.
    for (const char* a : {"/usr/sbin/sshd", "-D", "-e", "-f"}) argv.emplace_back(a);
    argv.push_back(config.string());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const fs::path sshd_log = dir_ / "sshd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sshd_log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // setpriv replaces itself with sshd, so pid_ is sshd's pid either way.
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return make_error(std::string("spawn: ") + strerror(rc));

    bool exited = false;
    // Each poll reaps sshd without blocking. An early exit ends the wait at once; otherwise the
    // port is probed. The limit of 15 s is scaled by timeout_scale.
    const bool up = wait_for(
        [&] {
          if (waitpid(pid_, nullptr, WNOHANG) == pid_) exited = true;
          return exited || accepts_connections(port_);
        },
        std::chrono::seconds(15));
    if (up && !exited) return {};
    // A server still running but not listening is killed and reaped before the next port is tried.
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Reset so that, if every attempt fails, signal_all and the destructor have nothing to act on.
    pid_ = -1;
    // sshd.log is appended to across attempts, so the message may include earlier attempts'
    // output.
    last_failure = exited ? "exited at start: " + read_file(sshd_log) : "not listening in time";
  }
  return make_error(last_failure);
}

std::string SshdServer::known_hosts_entry() const {
  return "[" + host_ + "]:" + std::to_string(port_) + " " + public_key_ + "\n";
}

void SshdServer::set_known_hosts(std::string_view content) {
  write_file(dir_ / "known_hosts", content);
}

// sshd and its descendants, found through the parent ids in /proc.
void SshdServer::signal_all(int signal) {
  if (pid_ <= 0) return;
  // Maps each pid to its parent from one snapshot; processes started after it are not signalled.
  std::map<pid_t, pid_t> parent;
  for (const ProcessEntry& p : list_processes()) parent[p.pid] = p.ppid;
  for (const auto& [pid, ppid] : parent) {
    // Walks each process's parent chain until it reaches pid 1 or an unknown parent. If the chain
    // passes pid_, the process is signalled; pid_ itself matches at once. With sshd 500, session
    // 600 and sftp 700, the chain 700, 600, 500 reaches sshd, so 700 is signalled.
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == pid_) {
        kill(pid, signal);
        break;
      }
    }
  }
}

void SshdServer::stop_answering() { signal_all(SIGSTOP); }
void SshdServer::resume() { signal_all(SIGCONT); }

SshdServer::~SshdServer() {
  if (pid_ <= 0) return;
  // Stopped processes handle SIGTERM only once continued, so they are resumed before the server is
  // told to end.
  resume();
  kill(pid_, SIGTERM);
  // Waits 5 s (scaled) for sshd to exit, then kills and reaps it.
  const bool gone =
      wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// The counter keeps names apart within one process, and the random part keeps them apart when a
// pid is reused in a later run.
std::unique_ptr<RemoteDir> SshdServer::fresh_remote_dir() {
  // The process id in the name lets a later run recognise a directory whose owner is gone.
  return std::make_unique<RemoteDir>(
      home_ / (std::string(kRemoteDirPrefix) + std::to_string(getpid()) + "-" +
               std::to_string(++remote_dirs_) + "-" + random_core().substr(0, 6)));
}

namespace {
// Set in SetUp and cleared in TearDown before the server it points at is destroyed.
SshdServer* g_shared_sshd = nullptr;
}  // namespace

void SharedSshdEnvironment::SetUp() {
  auto server = SshdServer::start();
  // On failure ASSERT_TRUE returns from SetUp, leaving g_shared_sshd null so shared_sshd aborts.
  ASSERT_TRUE(server.ok()) << server.error();
  server_ = std::move(server.value());
  g_shared_sshd = server_.get();
  const char* old_path = std::getenv("PATH");
  // The wrapper goes first on PATH; "/usr/bin:/bin" follows it when PATH is unset. Resetting path_
  // restores the old value.
  path_.emplace(
      "PATH",
      (server_->ssh_shim_dir().string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
  if (hostname_value_) hostname_.emplace("HOSTNAME", hostname_value_);
}

void SharedSshdEnvironment::TearDown() {
  // Restores the environment before the server, and so the wrapper directory, is destroyed.
  hostname_.reset();
  path_.reset();
  g_shared_sshd = nullptr;
  server_.reset();
}

SshdServer& shared_sshd() {
  if (g_shared_sshd == nullptr) std::abort();  // the environment failed to start it
  return *g_shared_sshd;
}

}  // namespace zarvo::test
