#include "backup/backup_run.h"

#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/repository.h"
#include "backup/repository_gate.h"
#include "backup/restic.h"
#include "backup/restore_staging.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/task_runtime.h"
#include "status/status.h"

namespace zarvo {
namespace {

using nlohmann::json;

constexpr std::string_view kProgressEvent = "backup://progress";
constexpr std::size_t kErrorTailBytes = 4000;

// The counter of a status or summary line: a non-negative whole number, else 0.
std::uint64_t counter(const json& line, const char* key) {
  const auto it = line.find(key);
  if (it == line.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

BackupProgress progress_from_status(const json& line) {
  BackupProgress p;
  p.phase = "uploading";
  const auto percent = line.find("percent_done");
  if (percent != line.end() && percent->is_number()) p.percent = percent->get<double>() * 100.0;
  p.files_done = counter(line, "files_done");
  p.total_files = counter(line, "total_files");
  p.bytes_done = counter(line, "bytes_done");
  p.total_bytes = counter(line, "total_bytes");
  const auto current = line.find("current_files");
  if (current != line.end() && current->is_array() && !current->empty() &&
      current->front().is_string()) {
    p.current = current->front().get<std::string>();
  }
  return p;
}

std::string summary_text(const json& line) {
  return std::to_string(counter(line, "files_new")) + " new, " +
         std::to_string(counter(line, "files_changed")) + " changed, " +
         format_bytes(counter(line, "data_added")) + " added to repo";
}

BackupProgress final_progress(bool success, std::string message) {
  BackupProgress p;
  p.phase = success ? "done" : "error";
  p.percent = success ? 100.0 : 0.0;
  p.message = std::move(message);
  return p;
}

// The last path component of the home directory, ignoring trailing separators and "."; none
// for the root or a path ending in "..".
std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "/") {
      last.reset();
      continue;
    }
    last = s;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

struct ResticEnd {
  std::optional<int> exit_code;
  std::optional<int> signal;  // the one that ended restic
  std::string error_tail;
  std::string summary;
};

// Handles one standard-output line: a JSON status line becomes a progress event at once, a
// summary line replaces the summary text; anything else is skipped.
void handle_stdout_line(const AppHandle& app, std::string_view raw, std::string& summary) {
  const std::string text = utf8_lossy(raw);
  std::string_view line = text;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return;
  const auto type = parsed.find("message_type");
  if (type == parsed.end() || !type->is_string()) return;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "status") {
    (void)emit_progress(app, progress_from_status(parsed));
  } else if (name == "summary") {
    summary = summary_text(parsed);
  }
}

// restic's backup arguments after the global options.
std::vector<std::string> backup_args(const AppConfig& config) {
  std::vector<std::string> args = {"backup", "--json", "--host", backup_host_name()};
  // A restore's staging folder holds a second copy of what it restores, and would come back
  // with every later restore of the folder around it.
  args.push_back("--exclude");
  args.push_back(std::string(kStagingPrefix) + "*");
  for (const auto& pattern : config.excludes) {
    if (trim_ws(pattern).empty()) continue;
    args.push_back("--exclude");
    args.push_back(pattern);
  }
  // A folder that begins with "-" must stay a folder, not become one of restic's options.
  args.push_back("--");
  args.insert(args.end(), config.folders.begin(), config.folders.end());
  return args;
}

// Runs restic's backup, turning its output into events as it arrives. The error is the
// failure message of a run that never started.
Result<ResticEnd> run_restic_backup(const AppHandle& app, const AppConfig& config) {
  ResticEnd end;
  TextTail tail(kErrorTailBytes);
  const ResticReaders readers{
      // Runs on this thread, once per standard-output line as it arrives.
      [&](std::string_view line) { handle_stdout_line(app, line, end.summary); },
      [&](std::string_view data) { tail.append(utf8_lossy(data)); },
      [&] {
        end.summary.clear();
        end.signal.reset();
        tail.clear();
      },
      [&](int signal) { end.signal = signal; }};
  auto exit_code =
      run_restic_with(app, config, backup_args(config), readers, "failed to spawn restic: ");
  if (!exit_code) return make_error(exit_code.error());
  end.exit_code = *exit_code;
  end.error_tail = std::string(tail.from_line_start());
  return end;
}

// Whether a configured folder is missing: restic skips such a folder and still exits 0. Any
// other doubt (no permission, say) is left to restic, which reports it.
bool missing(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  return st.type() == std::filesystem::file_type::not_found;
}

std::string missing_folders_message(const std::vector<std::string>& folders) {
  std::string message = "Folders not found, not backed up: ";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) message += ", ";
    message += folders[i];
  }
  return message;
}

// restic's own verdict on a failed run, when it gave one, and the first line before it.
struct FailureLines {
  std::optional<std::string> fatal;
  std::optional<std::string> before;
};

FailureLines failure_lines(std::string_view text) {
  FailureLines lines;
  while (!text.empty() && !lines.fatal) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim_ws(text.substr(0, nl));
    if (line.starts_with("Fatal:")) {
      lines.fatal = std::string(line);
    } else if (!line.empty() && !lines.before) {
      lines.before = std::string(line);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// "SIGKILL" for 9; the number alone for a signal the C library has no name for.
std::string sigabbrev_or_number(int signal) {
  const char* name = sigabbrev_np(signal);
  return name ? std::string("SIG") + name : std::to_string(signal);
}

// The failure message of a restic run that did not end with 0, from the error tail read from
// a line's start: restic's Fatal line first, then its reason (ssh's or sshpass's, else what came
// before it).
std::string restic_failure(const ResticEnd& end) {
  const std::string_view tail = end.error_tail;
  if (trim_ws(tail).empty()) {
    if (end.signal) {
      return "restic was ended by signal " + std::to_string(*end.signal) + " (" +
             sigabbrev_or_number(*end.signal) + ")";
    }
    return "restic exited with code " +
           (end.exit_code ? "Some(" + std::to_string(*end.exit_code) + ")" : "None");
  }
  const std::optional<std::string> reason = connection_reason(tail);
  if (reason && *reason == kHostKeyChanged) return *reason;
  const FailureLines lines = failure_lines(tail);
  if (!lines.fatal) return reason ? *reason : first_line(tail);
  const std::optional<std::string>& why = reason ? reason : lines.before;
  return why ? *lines.fatal + " (" + *why + ")" : *lines.fatal;
}

constexpr std::string_view kReplaced = "the configuration was reset or set up again during the run";

// The backup itself: the summary text on success, else the failure message. `generation` is
// the configuration's when the run took its copy.
Result<std::string> perform_backup(const AppHandle& app, const AppConfig& config,
                                   std::uint64_t generation) {
  if (config.folders.empty()) return make_error("No folders selected to back up.");
  AppConfig present = config;
  present.folders.clear();
  std::vector<std::string> absent;
  for (const std::string& folder : config.folders) {
    (missing(folder) ? absent : present.folders).push_back(folder);
  }
  if (present.folders.empty()) return make_error(missing_folders_message(absent));

  auto end = run_restic_backup(app, present);
  if (!end) return make_error(end.error());
  std::string message;
  if (end->exit_code != 0) {
    message = restic_failure(*end);
  } else if (!absent.empty()) {
    // Not a success: retention would prune the restore points that still hold those folders.
    message = missing_folders_message(absent);
  } else {
    // Retention takes the repository before "done" goes out when no other run has it: the
    // reload that "done" brings on the page then waits for retention and reads the pruned
    // repository. A run under way (a long restore, say) keeps it; retention is then put off
    // until the repository is free, so that neither this run's end nor the page's reads wait.
    std::optional<RepositoryHold> retention_turn;
    if (generation_current(*app.config, generation)) retention_turn.emplace(config);
    const bool put_off = retention_turn && !retention_turn->held();
    if (put_off) {
      retention_turn.reset();
      put_off_retention(app, config, generation);
    }
    (void)emit_progress(app, final_progress(true, "Backup complete"));
    if (!put_off) {
      // Another installation's passwords are in the keyring now: retention is not this run's to
      // apply any more.
      if (!retention_turn || !generation_current(*app.config, generation)) {
        log::lib()->info("retention skipped: {}", kReplaced);
      } else if (auto retention = apply_retention(app, config); !retention) {
        log::lib()->warn("retention prune failed: {}", retention.error());
      }
    }
    return std::move(end->summary);
  }
  (void)emit_progress(app, final_progress(false, message));
  return make_error(std::move(message));
}

// Writes the outcome into the live record: only these three fields, so that what the user
// changed during the run stays. A failed save is logged and keeps the record in memory until
// the next one. False, with nothing written, when the record is no longer the one the run
// started from.
bool record_outcome(const AppHandle& app, std::uint64_t generation, LastStatus status,
                    std::optional<std::string> error) {
  return update_config_of(*app.config, generation, [&](AppConfig& live) {
    live.last_backup = app.clock->now();
    live.last_status = status;
    live.last_error = std::move(error);
  });
}

}  // namespace

nlohmann::ordered_json backup_progress_to_json(const BackupProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  j["percent"] = p.percent;
  j["files_done"] = p.files_done;
  j["total_files"] = p.total_files;
  j["bytes_done"] = p.bytes_done;
  j["total_bytes"] = p.total_bytes;
  j["current"] = p.current;
  j["message"] = p.message;
  return j;
}

Status emit_progress(const AppHandle& app, const BackupProgress& p) {
  return app.events->emit(kProgressEvent, backup_progress_to_json(p));
}

std::string format_bytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024.0;
  int unit = 1;
  while (v >= 1024.0 && unit < 5) {
    v /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value to nearest, an exact tie to even (1.25 -> "1.2").
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string backup_host_name() {
  if (const char* host = std::getenv("HOSTNAME")) {
    const std::string_view value = host;
    if (!value.empty() && is_valid_utf8(value)) return std::string(value);
  }
  if (const auto home = platform::home_dir()) {
    if (auto last = last_component(*home)) return utf8_lossy(*last);
  }
  return "zarvo-backup";
}

void run_backup(const AppHandle& app) {
  if (app.runtime->running.exchange(true)) {
    log::lib()->info("backup already running; ignoring trigger");
    return;
  }
  {
    // Clears the flag however the run ends.
    struct Release {
      Runtime& runtime;
      ~Release() { runtime.running.exchange(false); }
    } release{*app.runtime};

    refresh_tray_and_status(app);
    // A killed restore's staging folder goes first (clear_abandoned_restores): the run has
    // begun, and says so, but restic starts only then.
    if (!app.runtime->restores_cleared) {
      log::lib()->info(
          "backup waits for the staging folders of interrupted restores to be cleared");
      app.runtime->restores_cleared.wait(false);
    }
    std::uint64_t generation = 0;
    const AppConfig config = config_snapshot(*app.config, generation);
    auto outcome = perform_backup(app, config, generation);
    if (outcome) {
      if (record_outcome(app, generation, LastStatus::kOk, std::nullopt)) {
        log::lib()->info("backup complete: {}", *outcome);
      } else {
        log::lib()->warn("backup outcome dropped ({}): complete: {}", kReplaced, *outcome);
      }
    } else if (record_outcome(app, generation, LastStatus::kError, outcome.error())) {
      log::lib()->error("backup failed: {}", outcome.error());
    } else {
      log::lib()->warn("backup outcome dropped ({}): failed: {}", kReplaced, outcome.error());
    }
  }
  refresh_tray_and_status(app);
}

void backup_now_task(const AppHandle& app) {
  app.tasks->spawn([app] { run_backup(app); });  // runs on a worker of the task runtime
}

}  // namespace zarvo
