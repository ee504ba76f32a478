#include "backup/restic.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "backup/repository_gate.h"
#include "common/log.h"
#include "common/text.h"
#include "config/secrets.h"
#include "platform/dirs.h"

namespace zarvo {

namespace {

// ssh's own notices ("Permanently added ...") would stand in for the real error; and without
// keep-alives a server that stops answering keeps a run waiting for ever: three unanswered
// probes ten seconds apart, or no connection within 20 s, end ssh and with it the run.
constexpr std::string_view kSshQuietAndAlive =
    " -o LogLevel=ERROR -o ServerAliveInterval=10 -o ServerAliveCountMax=3 -o ConnectTimeout=20";

bool needs_quoting(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c >= 0x80 || c == '\'' || c == '"' || c == '\\';
}

// Quotes one word of the sftp.command for restic's word splitting, which knows single and
// double quotes but no way to put the closing quote (or a final backslash) inside them.
std::optional<std::string> quote_word(std::string_view word) {
  bool plain = true;
  for (unsigned char c : word) {
    if (needs_quoting(c)) plain = false;
  }
  if (plain) return std::string(word);
  if (!word.empty() && word.back() == '\\') return std::nullopt;
  char quote;
  if (word.find('\'') == std::string_view::npos) {
    quote = '\'';
  } else if (word.find('"') == std::string_view::npos) {
    quote = '"';
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(word.size() + 2);
  out += quote;
  out += word;
  out += quote;
  return out;
}

// restic reads each "-o" value as one CSV record: a comma would split it and a bare double
// quote fails it, so such a value goes in one quoted CSV field.
std::string csv_field(std::string_view value) {
  if (value.find_first_of("\",\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void set_env(EnvVars& env, std::string name, std::string value) {
  for (auto& [key, v] : env) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

// A stream's text as ResticOutput keeps it: the bytes as delivered, with a final "\n" when
// the last line lacked one.
void finish_text(std::string& raw) {
  if (!raw.empty() && raw.back() != '\n') raw += '\n';
  raw = utf8_lossy(raw);
}

// Joins the runner's pieces of a long line again (a whole line, its terminator removed, is
// always shorter than a piece) and hands over each line without its "\n".
class LineJoiner {
 public:
  explicit LineJoiner(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}

  void take(std::string_view delivered) {
    if (delivered.size() == platform::kMaxLineBytes && delivered.back() != '\n') {
      long_line_.append(delivered);
      return;
    }
    if (!delivered.empty() && delivered.back() == '\n') delivered.remove_suffix(1);
    if (long_line_.empty()) {
      on_line_(delivered);
      return;
    }
    long_line_.append(delivered);
    on_line_(long_line_);
    long_line_.clear();
  }

  // The stream's last line when it was a long one without "\n".
  void finish() {
    if (!long_line_.empty()) on_line_(long_line_);
    long_line_.clear();
  }

 private:
  const std::function<void(std::string_view)>& on_line_;
  std::string long_line_;
};

constexpr std::size_t kLockTextBytes = 4000;

// A private file for ssh's own error output (ssh -E). restic relays ssh's error lines from a
// reader of its own that races restic's exit, and loses them now and then (a wrong password
// then fails with no reason given); ssh has written this file before restic can see its end.
// It lives in a run folder of its own (platform::make_run_dir), so that a program killed
// during the run leaves it where the session's end clears it away.
class SshLog {
 public:
  SshLog() {
    Result<platform::RunDir> dir = platform::make_run_dir("zarvo-ssh-");
    if (!dir) {
      warn_once(dir.error());
      return;
    }
    if (!dir->fallback_reason.empty())
      warn_once("runtime directory unusable (" + dir->fallback_reason +
                "); ssh's error output goes to " + dir->path.parent_path().string());
    dir_ = std::move(dir->path);
    path_ = dir_ / "ssh.log";
  }
  ~SshLog() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SshLog(const SshLog&) = delete;
  SshLog& operator=(const SshLog&) = delete;

  // Empty when no file could be made: ssh then writes to restic, which relays what it can.
  const std::filesystem::path& path() const { return path_; }

  // ssh's lines as restic relays them ("subprocess sshpass: ...\n"), at most kLockTextBytes.
  std::string relayed(std::string_view program) const {
    std::string out;
    if (path_.empty()) return out;
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (out.size() < kLockTextBytes && std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      out += "subprocess ";
      out += program;
      out += ": ";
      out += line;
      out += '\n';
    }
    return out;
  }

 private:
  // Once for the whole run of the program: every restic run would say the same.
  static void warn_once(const std::string& text) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log::lib()->warn("{}", text);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// restic's words when another process holds the repository's lock (or did, and died).
bool failed_on_lock(const std::string& stderr_tail) {
  return stderr_tail.find("already locked") != std::string::npos ||
         stderr_tail.find("unable to create lock") != std::string::npos;
}

// Composes one run, starts it and delivers its events to the end of the channel.
Result<std::optional<int>> run_once(const AppHandle& app, const AppConfig& config,
                                    const std::vector<std::string>& args,
                                    const ResticReaders& readers, std::string_view spawn_failure,
                                    TextTail& stderr_tail) {
  Result<EnvVars> env = restic_env(app, config);
  if (!env) return make_error(env.error());
  const SshLog ssh_log;
  Result<std::vector<std::string>> global = restic_global_args(app, config, *env, ssh_log.path());
  if (!global) return make_error(global.error());
  bool with_sshpass = false;
  for (const auto& [name, value] : *env) {
    if (name == "SSHPASS") with_sshpass = true;
  }
  Result<platform::Command> command = restic_command(app);
  if (!command) return make_error("restic sidecar unavailable: " + command.error());
  command->env = std::move(*env);
  command->args = std::move(*global);
  command->args.insert(command->args.end(), args.begin(), args.end());

  Result<std::unique_ptr<platform::RunningProcess>> process = app.processes->spawn(*command);
  if (!process) return make_error(std::string(spawn_failure) + process.error());

  LineJoiner stdout_lines(readers.on_stdout_line);
  std::optional<int> exit_code;
  while (std::optional<platform::ProcessEvent> event = (*process)->next()) {
    switch (event->kind) {
      case platform::ProcessEvent::Kind::kStdout:
        stdout_lines.take(event->data);
        break;
      case platform::ProcessEvent::Kind::kStderr:
        stderr_tail.append(event->data);
        readers.on_stderr(event->data);
        break;
      case platform::ProcessEvent::Kind::kTerminated:
        exit_code = event->exit_code;
        if (event->signal && readers.on_signal) readers.on_signal(*event->signal);
        break;
      case platform::ProcessEvent::Kind::kError:
        break;  // the lines read so far stand
    }
  }
  stdout_lines.finish();
  if (const std::string ssh_lines = ssh_log.relayed(with_sshpass ? "sshpass" : "ssh");
      !ssh_lines.empty()) {
    stderr_tail.append(ssh_lines);
    readers.on_stderr(ssh_lines);
  }
  return exit_code;
}

// Removes the locks of restic processes that are gone; its output is not read.
void unlock_stale(const AppHandle& app, const AppConfig& config) {
  const std::function<void(std::string_view)> ignore = [](std::string_view) {};
  const ResticReaders quiet{ignore, ignore, [] {}};
  TextTail unused(0);
  (void)run_once(app, config, {"unlock"}, quiet, "failed to run restic: ", unused);
}

}  // namespace

Result<EnvVars> restic_env(const AppHandle& app, const AppConfig& config) {
  Result<std::optional<std::string>> password = lookup_secret(*app.secrets, kAccountRestic);
  if (!password) return make_error(password.error());
  if (!*password) return make_error("Encryption password not set. Complete setup first.");
  EnvVars env;
  env.emplace_back("RESTIC_REPOSITORY", repository_address(config));
  env.emplace_back("RESTIC_PASSWORD", std::move(**password));
  env.emplace_back("RESTIC_PROGRESS_FPS", "1");
  return env;
}

Result<std::vector<std::string>> restic_global_args(const AppHandle& app, const AppConfig& config,
                                                    EnvVars& env,
                                                    const std::filesystem::path& ssh_log) {
  const Connection& c = config.connection;
  // ssh would take a destination beginning with "-" for an option (-oProxyCommand=...).
  if (!c.user.empty() && c.user.front() == '-') {
    return make_error("Invalid SFTP user: it must not begin with \"-\"");
  }
  if (!c.host.empty() && c.host.front() == '-') {
    return make_error("Invalid SFTP host: it must not begin with \"-\"");
  }
  std::optional<std::string> destination = quote_word(c.user + "@" + c.host);
  if (!destination) {
    return make_error(
        "Invalid SFTP user or host: it must not hold both kinds of quote or end in \"\\\"");
  }

  std::string ssh = "ssh " + *destination + " -p " + std::to_string(c.port) +
                    " -o StrictHostKeyChecking=accept-new -o BatchMode=no" +
                    std::string(kSshQuietAndAlive);
  // A temporary folder whose name no quoting carries leaves ssh's lines to restic's relay.
  if (const std::optional<std::string> log_word = quote_word(ssh_log.string());
      !ssh_log.empty() && log_word) {
    ssh += " -E " + *log_word;
  }
  ssh += " -s sftp";
  Result<std::optional<std::string>> sftp_password = lookup_secret(*app.secrets, kAccountSftp);
  if (!sftp_password) return make_error(sftp_password.error());
  if (*sftp_password && !(*sftp_password)->empty()) {
    set_env(env, "SSHPASS", std::move(**sftp_password));
    ssh = "sshpass -e " + ssh;
  }

  std::vector<std::string> args;
  args.emplace_back("-o");
  args.push_back("sftp.connections=" +
                 std::to_string(config.connections == 0 ? 1u : config.connections));
  args.emplace_back("-o");
  args.push_back(csv_field("sftp.command=" + ssh));
  if (config.bandwidth_limit_kib != 0) {
    args.emplace_back("--limit-upload");
    args.push_back(std::to_string(config.bandwidth_limit_kib));
  }
  return args;
}

Result<platform::Command> restic_command(const AppHandle& app) {
  Result<std::filesystem::path> exe = app.program->executable();
  if (!exe) return make_error(exe.error());
  const std::filesystem::path dir = exe->parent_path();
  if (dir.empty()) return make_error("the program's path " + exe->string() + " has no directory");
  platform::Command command;
  command.program = dir / "restic";
  return command;
}

Result<std::optional<int>> run_restic_with(const AppHandle& app, const AppConfig& config,
                                           const std::vector<std::string>& args,
                                           const ResticReaders& readers,
                                           std::string_view spawn_failure) {
  TextTail stderr_tail(kLockTextBytes);
  const std::string repository = repository_address(config);
  Result<std::optional<int>> exit_code = [&] {
    const GatePass pass(repository, repository_access(args));
    return run_once(app, config, args, readers, spawn_failure, stderr_tail);
  }();
  if (!exit_code || *exit_code == 0 || !failed_on_lock(stderr_tail.text())) return exit_code;
  if (!args.empty() && args.front() == "unlock") return exit_code;
  // The gate keeps the program's own runs apart, so the lock is another process's, or one left
  // by a run that died. The unlock and the retry go alone, as exclusive runs do.
  log::lib()->warn("restic {}: the repository is locked; removing stale locks and trying again",
                   args.empty() ? std::string() : args.front());
  const GatePass alone(repository, RepositoryAccess::kExclusive);
  unlock_stale(app, config);
  readers.on_retry();
  stderr_tail.clear();
  return run_once(app, config, args, readers, spawn_failure, stderr_tail);
}

Result<ResticOutput> run_restic(const AppHandle& app, const AppConfig& config,
                                const std::vector<std::string>& args) {
  ResticOutput output;
  const ResticReaders readers{[&](std::string_view line) {
                                output.stdout_text += line;
                                output.stdout_text += '\n';
                              },
                              [&](std::string_view data) { output.stderr_text += data; },
                              [&] { output = ResticOutput(); }};
  Result<std::optional<int>> exit_code = run_restic_with(app, config, args, readers);
  if (!exit_code) return make_error(exit_code.error());
  output.success = *exit_code == 0;
  finish_text(output.stdout_text);
  finish_text(output.stderr_text);
  return output;
}

void TextTail::append(std::string_view text) {
  if (text.size() > limit_ || (text.size() == limit_ && !tail_.empty())) cut_ = true;
  if (text.size() >= limit_) {
    tail_.assign(text.substr(next_char_boundary(text, text.size() - limit_)));
    return;
  }
  tail_.append(text);
  if (tail_.size() > limit_) {
    tail_.erase(0, next_char_boundary(tail_, tail_.size() - limit_));
    cut_ = true;
  }
}

std::string_view TextTail::from_line_start() const {
  if (!cut_) return tail_;
  const std::size_t nl = tail_.find('\n');
  // A tail within one long line has no boundary to start at but a character's.
  if (nl == std::string::npos || nl + 1 == tail_.size()) return tail_;
  return std::string_view(tail_).substr(nl + 1);
}

std::optional<std::string> connection_reason(std::string_view stderr_text) {
  if (stderr_text.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos)
    return std::string(kHostKeyChanged);
  while (!stderr_text.empty()) {
    const std::size_t nl = stderr_text.find('\n');
    const std::string_view line = trim_ws(stderr_text.substr(0, nl));
    if (line.starts_with("subprocess ssh")) {
      // ssh asked for a password itself: with sshpass it never does, so none was stored.
      if (line.find("ssh_askpass:") != std::string_view::npos ||
          line.find("read_passphrase:") != std::string_view::npos)
        return std::string(kSftpPasswordNotSet);
      return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    stderr_text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::string restic_error_line(std::string_view stderr_text) {
  if (std::optional<std::string> reason = connection_reason(stderr_text)) return *reason;
  return first_line(stderr_text);
}

std::string first_line(std::string_view text) {
  for (;;) {
    const std::size_t nl = text.find('\n');
    // Trimming also drops a carriage return before the line feed.
    const std::string_view line = trim_ws(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return "";
    text.remove_prefix(nl + 1);
  }
}

}  // namespace zarvo
