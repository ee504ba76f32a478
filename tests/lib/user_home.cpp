/*
 * Builds, as root, a user's home on a tmpfs of its own, plus a work folder and an ssh wrapper that
 * reads the shared server's host key. It runs programs as that user through setpriv with a fixed
 * environment. run, sh, restic and restore all go through start, which spawns in the home and in a
 * new process group. Mounts made by mount_at are recorded so that reset and the destructor undo
 * them newest first. capture_tree and tree_diff turn folders into maps keyed by relative path and
 * report how two maps differ.
 */
#include "user_home.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine_fixture.h"
#include "sshd_fixture.h"

namespace zarvo::test {
namespace {

namespace fs = std::filesystem;

// Failures are reported to the current test but do not stop it; later steps go on with whatever
// exists.
void make_owned_dir(const fs::path& dir, uid_t uid, gid_t gid, mode_t mode) {
  fs::create_directories(dir);
  if (::chown(dir.c_str(), uid, gid) != 0 || ::chmod(dir.c_str(), mode) != 0)
    ADD_FAILURE() << "cannot prepare " << dir << ": " << std::strerror(errno);
}

void mount_tmpfs(const fs::path& at, const std::string& options) {
  if (::mount("zarvo-test", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    ADD_FAILURE() << "cannot mount a file system on " << at << ": " << std::strerror(errno);
}

// A 64-bit xor-and-multiply hash over the bytes, so capture_tree can compare large files without
// keeping their content.
std::uint64_t digest(std::string_view data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

UserHome::UserHome() {
  // Without this user the constructor stops early, leaving every path empty and uid and gid at 0.
  const passwd* pw = ::getpwnam(std::string(SshdServer::kUser).c_str());
  if (pw == nullptr) {
    ADD_FAILURE() << "no user " << SshdServer::kUser;
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  ::chmod(base_.path().c_str(), 0755);
  root_ = base_.path() / "fs";
  fs::create_directories(root_);
  // The mount hides anything made in root_ before it; its root is 0755 and owned by root, so the
  // user cannot add entries beside its home.
  mount_tmpfs(root_, "mode=0755,size=3g");
  fs::create_directories(root_ / "home");
  home_ = root_ / "home" / std::string(SshdServer::kUser);
  make_owned_dir(home_, uid_, gid_, 0700);
  work_ = base_.path() / "work";
  // The empty name makes work/ itself user-owned, before its subfolders.
  for (const char* sub : {"", "bin", "cache", "state", "config", "tmp"})
    make_owned_dir(work_ / sub, uid_, gid_, 0700);
  // ssh keeps host keys in the passwd home; this one reads the server's key from here.
  write_file(work_ / "known_hosts", shared_sshd().known_hosts_entry());
  // environment() puts work/bin first in PATH, so an ssh looked up by name runs this wrapper and
  // uses work/known_hosts.
  write_file(work_ / "bin" / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -o UserKnownHostsFile='" +
                                        (work_ / "known_hosts").string() + "' \"$@\"\n");
  for (const char* file : {"known_hosts", "bin/ssh"}) {
    ::chown((work_ / file).c_str(), uid_, gid_);
    ::chmod((work_ / file).c_str(), 0700);
  }
}

UserHome::~UserHome() {
  // Newest first, so a mount inside another goes before its parent; MNT_DETACH lets busy mounts go
  // lazily.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  // root_ stays empty when the user was missing, and then nothing was mounted.
  if (!root_.empty()) ::umount2(root_.c_str(), MNT_DETACH);
}

std::vector<std::string> UserHome::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      "PATH=" + (work_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home_.string(),
      "USER=" + std::string(SshdServer::kUser),
      "LOGNAME=" + std::string(SshdServer::kUser),
      "HOSTNAME=zarvo-restore",
      "XDG_STATE_HOME=" + (work_ / "state").string(),
      "XDG_CONFIG_HOME=" + (work_ / "config").string(),
      "XDG_CACHE_HOME=" + (work_ / "cache").string(),
      "RESTIC_CACHE_DIR=" + (work_ / "cache" / "restic").string(),
      "TMPDIR=" + (work_ / "tmp").string(),
      "LANG=C.UTF-8",
  };
  // Copied only when the test process itself has it set.
  if (const char* scale = std::getenv("ZARVO_TEST_TIMEOUT_SCALE"))
    env.push_back(std::string("ZARVO_TEST_TIMEOUT_SCALE=") + scale);
  // extra follows the defaults, so a variable named twice appears twice in the list.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t UserHome::start(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env) const {
  // setpriv sets the real and effective uid and gid to the user's and clears supplementary groups
  // before running argv; "--" keeps argv's options from being read as setpriv's.
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> envs = environment(env);
  std::vector<char*> c_args, c_env;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  for (std::string& e : envs) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid, so it and everything it
  // starts can be signalled together.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value; any failure gives -1.
  if (posix_spawn(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int UserHome::run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::string* output) const {
  // The output goes through a file: the program may start others that outlive it.
  const fs::path out = work_ / "output.txt";
  // $0 is "sh", so argv lands in "$@". exec replaces the shell, and the output path travels in OUT
  // rather than inside the script text.
  std::vector<std::string> wrapped = {"/bin/sh", "-c", "exec \"$@\" >\"$OUT\" 2>&1", "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  std::vector<std::string> envs = env;
  envs.push_back("OUT=" + out.string());
  const pid_t pid = start(wrapped, envs);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  // The redirection truncates output.txt on every run; a missing file gives "".
  if (output) *output = fs::exists(out, ec) ? read_file(out) : "";
  // A killed child gives 128 plus its signal, as shells report it: SIGKILL (9) gives 137. A failed
  // spawn already returned -1 above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int UserHome::sh(const std::string& script, std::string* output) const {
  // -e stops at the first failing command, -u rejects unset variables, and pipefail fails a
  // pipeline when any stage fails.
  return run({"/bin/bash", "-euo", "pipefail", "-c", script}, {}, output);
}

int UserHome::restic(const fs::path& repo, const std::vector<std::string>& args,
                     std::string* output) const {
  const SshdServer& server = shared_sshd();
  // sshpass -e takes the password from SSHPASS, set below. accept-new records an unknown host key
  // instead of refusing it. This ssh is looked up through PATH, where work/bin comes first.
  std::vector<std::string> argv = {ZARVO_RESTIC_PATH, "-o",
                                   "sftp.command=sshpass -e ssh " + server.user() + "@" +
                                       server.host() + " -p " + std::to_string(server.port()) +
                                       " -o StrictHostKeyChecking=accept-new -s sftp"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv,
             {"RESTIC_REPOSITORY=sftp:" + server.user() + "@" + server.host() + ":" + repo.string(),
              "RESTIC_PASSWORD=" + std::string(EngineFixture::kResticPassword),
              "SSHPASS=" + server.password()},
             output);
}

std::vector<std::string> UserHome::restore_argv(const std::string& child, const fs::path& repo,
                                                const std::string& snapshot,
                                                const std::string& include,
                                                const std::string& target) const {
  const SshdServer& server = shared_sshd();
  // Positional, after the child's path: host, port, user, repository, snapshot, include, target.
  return {child,         server.host(), std::to_string(server.port()),
          server.user(), repo.string(), snapshot,
          include,       target};
}

std::vector<std::string> UserHome::restore_env() {
  return {"ZARVO_TEST_SFTP_PASSWORD=" + shared_sshd().password()};
}

std::string UserHome::restore(const std::string& child, const fs::path& repo,
                              const std::string& snapshot, const std::string& include,
                              const std::string& target) const {
  std::string output;
  // The exit status is not checked; only the reply is returned.
  run(restore_argv(child, repo, snapshot, include, target), restore_env(), &output);
  // The reply is the last line; restic's and the log's lines may come before it.
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const std::size_t nl = output.rfind('\n');
  return nl == std::string::npos ? output : output.substr(nl + 1);
}

void UserHome::mount_at(const fs::path& folder, bool users) {
  std::string options = "mode=0755,size=512m";
  // With users set, the tmpfs root belongs to the user; otherwise it belongs to root, and mode
  // 0755 lets the user read it but not write to it.
  if (users)
    options.append(",uid=")
        .append(std::to_string(uid_))
        .append(",gid=")
        .append(std::to_string(gid_));
  mount_tmpfs(folder, options);
  mounts_.push_back(folder);
}

void UserHome::reset() {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  mounts_.clear();
  std::error_code ec;
  // Errors go to ec and are ignored, so a partly emptied home is not reported.
  for (const auto& e : fs::directory_iterator(home_, ec)) fs::remove_all(e.path(), ec);
  ::chmod(home_.c_str(), 0700);
}

Tree capture_tree(const fs::path& root) {
  Tree tree;
  auto add = [&](const fs::path& path, const std::string& name) {
    struct stat st {};
    // lstat does not follow links, so a link is recorded as a link; entries that cannot be stat'ed
    // are left out.
    if (::lstat(path.c_str(), &st) != 0) return;
    TreeNode node;
    // Keeps the permission bits plus setuid, setgid and sticky, and drops the type bits.
    node.mode = st.st_mode & 07777;
    // Example: 2 s and 5 ns give 2000000005.
    node.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
      node.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = 'l';
      // A link's own mode is set to 0, so only its kind, time and target are compared.
      node.mode = 0;
      node.data = fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      node.kind = 'f';
      const std::string content = read_file(path);
      // Content of up to 256 bytes is kept as is; a larger file becomes its size and digest, such
      // as "1000 bytes, digest N".
      node.data = content.size() <= 256 ? content
                                        : std::to_string(content.size()) + " bytes, digest " +
                                              std::to_string(digest(content));
    }
    // Other kinds, such as fifos or sockets, keep kind '?' with their mode and time.
    tree[name] = node;
  };
  add(root, "");
  std::error_code ec;
  // The walk stops at the first error, and symlinked folders are not entered, because the iterator
  // does not follow them by default.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    add(it->path(), fs::relative(it->path(), root).string());
  return tree;
}

std::string tree_diff(const Tree& expected, const Tree& actual) {
  std::ostringstream out;
  auto show = [](const TreeNode& n) {
    std::ostringstream s;
    s << n.kind << " " << std::oct << n.mode << std::dec << " mtime " << n.mtime_ns << " \""
      << n.data.substr(0, 60) << "\"";
    return s.str();
  };
  // Every difference is counted, but only the first 20 are printed; 25 differences give 20 lines
  // and then "and 5 more".
  int lines = 0;
  auto line = [&](const std::string& text) {
    if (++lines <= 20) out << text << "\n";
  };
  // expected is restic's tree and actual is the program's, as the labels say. Paths are cut to 120
  // characters and content to 60.
  for (const auto& [path, node] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      line("only restic's: " + path.substr(0, 120) + ": " + show(node));
    } else if (!(it->second == node)) {
      line("differs: " + path.substr(0, 120) + ": restic " + show(node) + ", program " +
           show(it->second));
    }
  }
  for (const auto& [path, node] : actual)
    if (!expected.contains(path))
      line("only the program's: " + path.substr(0, 120) + ": " + show(node));
  if (lines > 20) out << "and " << lines - 20 << " more\n";
  return out.str();
}

}  // namespace zarvo::test
