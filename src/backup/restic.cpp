#include "backup/restic.h"

#include <optional>

#include "common/text.h"
#include "config/secrets.h"

namespace zarvo {

namespace {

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

// Appends a stream's text as ResticOutput keeps it: the bytes as delivered (lines with their
// "\n"; pieces of a long line back to back).
void finish_text(std::string& raw) {
  if (!raw.empty() && raw.back() != '\n') raw += '\n';
  raw = utf8_lossy(raw);
}

// Composes and starts one run, then hands every standard-output event's bytes to `on_stdout`.
Result<ResticOutput> run(const AppHandle& app, const AppConfig& config,
                         const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& on_stdout) {
  Result<EnvVars> env = restic_env(app, config);
  if (!env) return make_error(env.error());
  Result<std::vector<std::string>> global = restic_global_args(app, config, *env);
  if (!global) return make_error(global.error());
  Result<platform::Command> command = restic_command(app);
  if (!command) return make_error("restic sidecar unavailable: " + command.error());
  command->env = std::move(*env);
  command->args = std::move(*global);
  command->args.insert(command->args.end(), args.begin(), args.end());

  Result<std::unique_ptr<platform::RunningProcess>> process = app.processes->spawn(*command);
  if (!process) return make_error("failed to run restic: " + process.error());

  ResticOutput output;
  std::optional<int> exit_code;
  while (std::optional<platform::ProcessEvent> event = (*process)->next()) {
    switch (event->kind) {
      case platform::ProcessEvent::Kind::kStdout:
        on_stdout(event->data);
        break;
      case platform::ProcessEvent::Kind::kStderr:
        output.stderr_text += event->data;
        break;
      case platform::ProcessEvent::Kind::kTerminated:
        exit_code = event->exit_code;
        break;
      case platform::ProcessEvent::Kind::kError:
        break;  // the lines read so far stand
    }
  }
  output.success = exit_code.has_value() && *exit_code == 0;
  finish_text(output.stderr_text);
  return output;
}

}  // namespace

Result<EnvVars> restic_env(const AppHandle& app, const AppConfig& config) {
  std::optional<std::string> password = read_secret(*app.secrets, kAccountRestic);
  if (!password) return make_error("Encryption password not set. Complete setup first.");
  const Connection& c = config.connection;
  EnvVars env;
  env.emplace_back("RESTIC_REPOSITORY", "sftp:" + c.user + "@" + c.host + ":" + c.path);
  env.emplace_back("RESTIC_PASSWORD", std::move(*password));
  env.emplace_back("RESTIC_PROGRESS_FPS", "1");
  return env;
}

Result<std::vector<std::string>> restic_global_args(const AppHandle& app, const AppConfig& config,
                                                    EnvVars& env) {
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
                    " -o StrictHostKeyChecking=accept-new -o BatchMode=no -s sftp";
  std::optional<std::string> sftp_password = read_secret(*app.secrets, kAccountSftp);
  if (sftp_password && !sftp_password->empty()) {
    set_env(env, "SSHPASS", std::move(*sftp_password));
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

Result<ResticOutput> run_restic(const AppHandle& app, const AppConfig& config,
                                const std::vector<std::string>& args) {
  std::string raw_stdout;
  Result<ResticOutput> output =
      run(app, config, args, [&](std::string_view data) { raw_stdout += data; });
  if (!output) return output;
  finish_text(raw_stdout);
  output->stdout_text = std::move(raw_stdout);
  return output;
}

Result<ResticOutput> run_restic_streaming(const AppHandle& app, const AppConfig& config,
                                          const std::vector<std::string>& args,
                                          const std::function<void(std::string_view)>& on_line) {
  return run(app, config, args, [&](std::string_view data) {
    if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
    on_line(data);
  });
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
