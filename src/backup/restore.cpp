// The restore of a snapshot's entry: restic writes into a staging folder, and what it restored
// is put in place from there (restore_staging.h).
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/repository.h"
#include "backup/restic.h"
#include "backup/restore_staging.h"
#include "common/log.h"
#include "common/text.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// How many of the entries that were not restored an error names.
constexpr std::size_t kNamedFailures = 3;

// restic reads --include as a pattern. A backslash before a character makes it that character,
// so the pattern names exactly the entry: `\`, `*`, `?`, `[` and `]` are what its matcher
// reads as pattern syntax anywhere (a "**" component among them), and `!` only in the first
// place, where it turns the pattern into an exclusion.
std::string include_pattern(std::string_view path) {
  std::string pattern;
  pattern.reserve(path.size() + 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || (c == '!' && i == 0))
      pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Where below the root an absolute include puts the entry; "" for a relative one, which
// restic matches at any depth. restic cleans the pattern as a path, and so does this.
fs::path entry_below_root(std::string_view include) {
  const fs::path path(include);
  if (!path.is_absolute()) return {};
  return fs::path(trim_trailing_slashes(include)).lexically_normal().relative_path();
}

struct RestoreRun {
  std::optional<int> exit_code;  // none when a signal ended restic
  std::string stderr_text;
};

// One restic restore into `target` of the entries `includes` (all of the snapshot for none).
Result<RestoreRun> run_restore(const AppHandle& app, const AppConfig& config,
                               std::string_view snapshot_id, const std::string& target,
                               const std::vector<std::string>& includes) {
  std::vector<std::string> args = {"restore", std::string(snapshot_id), "--target", target};
  for (const std::string& include : includes) {
    args.push_back("--include");
    args.push_back(include_pattern(include));
  }
  RestoreRun run;
  const ResticReaders readers{
      // Both run on this thread as restic writes; its standard output is not read.
      [](std::string_view) {}, [&](std::string_view data) { run.stderr_text += data; },
      [&] { run.stderr_text.clear(); }};
  Result<std::optional<int>> exit_code = run_restic_with(app, config, args, readers);
  if (!exit_code) return make_error(exit_code.error());
  run.exit_code = *exit_code;
  return run;
}

Error restic_failed(const RestoreRun& run) {
  return make_error("restic restore failed: " + restic_error_line(utf8_lossy(run.stderr_text)));
}

bool mentions(const std::vector<RestoreFailure>& failures, std::string_view text) {
  return std::any_of(failures.begin(), failures.end(), [&](const RestoreFailure& f) {
    return f.reason.find(text) != std::string::npos;
  });
}

// restic's end after errors for single entries only: it went on past each of them.
bool ended_after_entry_errors(const RestoreRun& run, const std::vector<RestoreFailure>& failed) {
  return run.exit_code == 1 && !failed.empty() &&
         run.stderr_text.find("Fatal: There were ") != std::string::npos;
}

std::string failures_text(std::size_t restored, const std::vector<RestoreFailure>& failures) {
  std::string text = "Restored " + std::to_string(restored) +
                     (restored == 1 ? " entry" : " entries") + "; " +
                     std::to_string(failures.size()) + " could not be restored: ";
  for (std::size_t i = 0; i < failures.size() && i < kNamedFailures; ++i) {
    if (i > 0) text += ", ";
    text += failures[i].path + " (" + failures[i].reason + ")";
  }
  if (failures.size() > kNamedFailures)
    text += " and " + std::to_string(failures.size() - kNamedFailures) + " more";
  return utf8_lossy(text + ".");
}

// restic's own restore, straight into place, where no staging copy can be had.
Status restore_straight(const AppHandle& app, const AppConfig& config, std::string_view snapshot_id,
                        const std::optional<std::string>& include, const fs::path& entry,
                        std::string_view target, const std::string& reason) {
  log::lib()->warn("restore: straight into place, without a staging copy: {}", reason);
  const fs::path entry_there = fs::path(target) / entry;
  std::error_code ec;
  const bool existed = !entry.empty() && fs::exists(fs::symlink_status(entry_there, ec));
  Result<RestoreRun> run =
      run_restore(app, config, snapshot_id, std::string(target),
                  include ? std::vector{*include} : std::vector<std::string>{});
  if (!run) return make_error(run.error());
  if (run->exit_code != 0) return restic_failed(*run);
  if (!entry.empty() && !existed && !fs::exists(fs::symlink_status(entry_there, ec)))
    return make_error(*include + " not found in snapshot " + std::string(snapshot_id) + ".");
  return {};
}

}  // namespace

std::vector<RestoreFailure> entry_failures(std::string_view stderr_text,
                                           const std::function<bool(std::string_view)>& exists) {
  static constexpr std::string_view kLead = "ignoring error for ";
  std::vector<RestoreFailure> failures;
  while (!stderr_text.empty()) {
    const std::size_t nl = stderr_text.find('\n');
    std::string_view line = stderr_text.substr(0, nl);
    stderr_text.remove_prefix(nl == std::string_view::npos ? stderr_text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kLead)) continue;
    line.remove_prefix(kLead.size());
    // The path ends at a ": ", the first one unless a later one ends a path that is staged.
    std::size_t split = line.find(": ");
    if (split == std::string_view::npos) continue;
    for (std::size_t at = line.find(": ", split + 2); at != std::string_view::npos;
         at = line.find(": ", at + 2)) {
      if (exists(line.substr(0, at))) split = at;
    }
    failures.push_back({std::string(line.substr(0, split)), std::string(line.substr(split + 2))});
  }
  return failures;
}

Status restore_from_snapshot(const AppHandle& app, const AppConfig& config,
                             std::string_view snapshot_id,
                             const std::optional<std::string>& include, std::string_view target) {
  if (reads_as_option(snapshot_id)) return make_error("Invalid snapshot id.");
  const std::optional<std::string> included = include && !include->empty() ? include : std::nullopt;
  const fs::path entry = included ? entry_below_root(*included) : fs::path();
  Result<RestoreStaging::Plan> plan = RestoreStaging::prepare(std::string(target), entry);
  if (!plan) return make_error(plan.error());
  if (!plan->staging)
    return restore_straight(app, config, snapshot_id, included, entry, target,
                            plan->straight_reason);
  RestoreStaging& staging = *plan->staging;

  Result<RestoreRun> run =
      run_restore(app, config, snapshot_id, staging.folder().string(),
                  included ? std::vector{*included} : std::vector<std::string>{});
  if (!run) return make_error(run.error());
  std::vector<RestoreFailure> failed;
  if (run->exit_code != 0) {
    failed = entry_failures(utf8_lossy(run->stderr_text), [&](std::string_view path) {
      std::error_code ec;
      return fs::exists(fs::symlink_status(staging.folder() / fs::path(path).relative_path(), ec));
    });
    // A signal, a fatal error or a full disk: what restic wrote may be cut short, or a file it
    // did not name may be incomplete. Nothing is put in place.
    if (!ended_after_entry_errors(*run, failed) || mentions(failed, "no space left on device"))
      return restic_failed(*run);
  }
  // restic ends well also when the include matched nothing, and says nothing about it.
  if (included && failed.empty() && !staging.holds_entry())
    return make_error(*included + " not found in snapshot " + std::string(snapshot_id) + ".");

  const std::size_t left_out = staging.leave_out(failed);
  const std::size_t staged = staging.count_entries();
  std::vector<RestoreFailure> failures = staging.place();
  const std::size_t restored = staged - std::min(staged, failures.size() - left_out);
  const fs::path destination = staging.destination();
  // What the placement replaced goes after the answer: freeing many files takes the file system
  // as long as restic took to write them. Until then the record keeps the staging folder known.
  std::shared_ptr<RestoreStaging> leftover(std::move(plan->staging));
  try {
    app.tasks->spawn([leftover] { leftover->clear(); });  // runs on a worker of the task runtime
  } catch (...) {
    leftover->clear();  // no worker could be started
  }

  // A path that the staging copy made too long goes straight into place, as restic alone would
  // have put it.
  std::vector<std::string> too_long;
  for (const RestoreFailure& f : failed) {
    if (f.reason.find("file name too long") != std::string::npos) too_long.push_back(f.path);
  }
  if (!too_long.empty()) {
    log::lib()->warn("restore: {} entries too long for the staging copy go straight into place",
                     too_long.size());
    Result<RestoreRun> straight =
        run_restore(app, config, snapshot_id, destination.string(), too_long);
    if (straight && straight->exit_code == 0) {
      std::erase_if(failures, [&](const RestoreFailure& f) {
        return std::any_of(too_long.begin(), too_long.end(), [&](const std::string& p) {
          return (destination / fs::path(p).relative_path()).string() == f.path;
        });
      });
      if (failures.empty()) return {};
    }
  }
  if (failures.empty()) return {};
  return make_error(failures_text(restored, failures));
}

}  // namespace zarvo
