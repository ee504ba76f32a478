/*
 * Runs restic for each repository operation and turns its output into results: most operations
 * take the whole output from run_restic, check its exit status, then parse the JSON output or
 * match phrases on the error output. Error texts come from restic_error_line, which prefers a
 * connection reason over the first non-blank line. list_directory_json instead uses
 * run_restic_with and works on each standard-output line as it arrives. It builds every record and
 * sort key at once, so that after restic ends only the stable sort and the joining remain. The
 * *_to_json writers give each record its keys in a fixed order.
 */
#include "backup/repository.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup/repository_gate.h"
#include "backup/restic.h"
#include "backup/restic_json.h"
#include "backup/restore_staging.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/task_runtime.h"

namespace zarvo {

using ordered = nlohmann::ordered_json;

namespace {

using nlohmann::json;

// The message ends with restic_error_line's pick from the error output: a connection reason when
// one is found, else the first non-blank line.
std::string failed(std::string_view what, const ResticOutput& out) {
  return "restic " + std::string(what) + " failed: " + restic_error_line(out.stderr_text);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// restic's arguments for the listing of `directory`; refused when one would read as an option.
Result<std::vector<std::string>> ls_args(std::string_view snapshot_id,
                                         const std::string& directory) {
  // Both checks come before anything is run, so an id such as "-x" never reaches restic.
  if (reads_as_option(snapshot_id)) return make_error("Invalid snapshot id.");
  if (reads_as_option(directory)) return make_error("Invalid directory path.");
  std::vector<std::string> args = {"ls", std::string(snapshot_id), "--json"};
  // For "/" no path argument is passed at all; read_ls_line then keeps only the entries that
  // belong to `directory`.
  if (directory != "/") args.push_back(directory);
  return args;
}

// The listing's order: a stable sort under compare_node_entries, on precomputed keys, so that
// each name is lower-cased once instead of at every comparison.
std::vector<std::size_t> listing_order(const std::vector<bool>& dirs,
                                       const std::vector<std::string>& keys) {
  // The order starts as 0..n-1, so equal keys keep restic's order. Example: dirs {false, true}
  // with keys {"a", "b"} gives {1, 0}, because the directory comes first.
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return listed_before(dirs[a], keys[a], dirs[b], keys[b]);
  });
  return order;
}

template <typename Record, typename ToJson>
ordered list_to_json(std::vector<Record>&& records, ToJson to_json) {
  ordered list = ordered::array();
  // Reserving first means the array is allocated once and never grows while records are pushed.
  list.get_ref<ordered::array_t&>().reserve(records.size());
  for (Record& r : records) list.push_back(to_json(std::move(r)));
  return list;
}

}  // namespace

Status apply_retention(const AppHandle& app, const AppConfig& config) {
  // forget is an exclusive subcommand under repository_access, so this run waits at the gate until
  // no other run of the program uses the repository.
  auto out = run_restic(app, config,
                        // Hourly: the hourly and 6-hourly schedules keep the day's restore
                        // points.
                        {"forget", "--keep-hourly", "24", "--keep-daily", "30", "--keep-weekly",
                         "12", "--keep-monthly", "24", "--keep-yearly", "5", "--prune"});
  if (!out) return make_error(out.error());
  if (out->success) return {};
  return make_error(failed("forget/prune", *out));
}

void put_off_retention(const AppHandle& app, const AppConfig& config, std::uint64_t generation) {
  log::lib()->info("retention put off until the repository is free: another restic run uses it");
  // app, config and generation are captured by value because the work may run long after this call
  // returns. The generation is checked only when the work starts.
  put_off_until_free(config, *app.tasks, [app, config, generation] {
    // A worker of the task runtime, holding the repository.
    if (!generation_current(*app.config, generation)) {
      log::lib()->info("put-off retention skipped: the configuration was reset or set up again");
    } else if (Status s = apply_retention(app, config); !s) {
      log::lib()->warn("retention prune failed: {}", s.error());
    } else {
      log::lib()->info("put-off retention applied");
    }
  });
}

Result<std::vector<SnapshotInfo>> query_snapshots(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"snapshots", "--json"});
  if (!out) return make_error(out.error());
  if (!out->success) return make_error(failed("snapshots", *out));
  std::vector<SnapshotInfo> list;
  const json doc = parse_lenient(out->stdout_text);
  // Output that is not an array yields an empty list rather than an error.
  if (!doc.is_array()) return list;
  list.reserve(doc.size());
  for (const json& element : doc) {
    SnapshotInfo s;
    s.id = string_member(element, "id");
    s.short_id = string_member(element, "short_id");
    s.time = string_member(element, "time");
    s.hostname = string_member(element, "hostname");
    s.username = string_member(element, "username");
    s.paths = string_list_member(element, "paths");
    s.tags = string_list_member(element, "tags");
    list.push_back(std::move(s));
  }
  // The snapshots are ordered by descending time text. The stable sort keeps restic's order for
  // equal texts.
  std::stable_sort(list.begin(), list.end(),
                   [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.time > b.time; });
  return list;
}

Result<ProbeOutcome> probe_repository(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"snapshots", "--json", "--latest", "1"});
  if (!out) return make_error(out.error());
  // Any successful run counts as found; the snapshot output itself is never read.
  if (out->success) return ProbeOutcome::kFound;
  // Only these two phrases mean that no repository is there. Every other failure is reported as a
  // connection error.
  if (contains(out->stderr_text, "does not exist") ||
      contains(out->stderr_text, "unable to open config"))
    return ProbeOutcome::kAbsent;
  return make_error("connection failed: " + restic_error_line(out->stderr_text));
}

Status init_repository(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"init"});
  if (!out) return make_error(out.error());
  if (out->success) return {};
  // An existing repository counts as a successful init, so a repeated setup does not fail.
  if (contains(out->stderr_text, "already initialized") ||
      contains(out->stderr_text, "already exists"))
    return {};
  // Unlike the other failures, this message carries the whole trimmed error output, not just one
  // line.
  return make_error("restic init failed: " + std::string(trim_ws(out->stderr_text)));
}

bool reads_as_option(std::string_view argument) {
  // An empty argument is not read as an option.
  return !argument.empty() && argument.front() == '-';
}

std::string resolve_restore_target(std::string_view target) {
  // Example: "  " becomes "/", while " /x" is returned as " /x", surrounding spaces included.
  if (trim_ws(target).empty()) return "/";
  return std::string(target);
}

Result<std::string> list_directory_json(const AppHandle& app, const AppConfig& config,
                                        std::string_view snapshot_id, std::string_view path) {
  const std::string directory(requested_directory(path));
  Result<std::vector<std::string>> args = ls_args(snapshot_id, directory);
  if (!args) return make_error(args.error());

  // Each entry's sort key and record text are made as its line arrives, while restic is
  // still printing; after restic ends only the sort and the joining are left.
  std::vector<bool> dirs;
  std::vector<std::string> keys;
  std::vector<std::string> records;
  // Counts each record's bytes plus one for its comma. Example: records of 10 and 12 bytes give
  // 24, and the text "[" + 10 + "," + 12 + "]" needs 25 of the total + 2 reserved.
  std::size_t total = 0;
  std::string stderr_text;
  // restic answers an id that names no snapshot with a notice on its error output and exit
  // code 0; only the snapshot's own line tells a found snapshot from that.
  bool snapshot_seen = false;
  const ResticReaders readers{
      // Runs on this thread, once per standard-output line as it arrives.
      [&](std::string_view line) {
        // Drops the carriage return that ends a CRLF line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Once the snapshot line has been seen, later lines skip this check.
        if (!snapshot_seen && is_snapshot_line(line)) {
          snapshot_seen = true;
          return;
        }
        std::optional<NodeEntry> entry = read_ls_line(line, directory);
        // A restore's staging folder, stored by a backup made before they were left out.
        if (!entry || entry->name.starts_with(kStagingPrefix)) return;
        dirs.push_back(entry->kind == "dir");
        keys.push_back(sort_key(entry->name));
        records.push_back(to_compact_json(node_entry_to_json(std::move(*entry))));
        total += records.back().size() + 1;
      },
      [&](std::string_view data) { stderr_text += data; },
      [&] {
        // on_retry: a lock retry runs restic again, so everything collected from the first attempt
        // is dropped.
        dirs.clear();
        keys.clear();
        records.clear();
        total = 0;
        stderr_text.clear();
        snapshot_seen = false;
      }};
  Result<std::optional<int>> exit_code = run_restic_with(app, config, *args, readers);
  if (!exit_code) return make_error(exit_code.error());
  // An empty exit code also fails here, because an empty optional compares unequal to 0.
  if (*exit_code != 0) {
    return make_error("restic ls failed: " + restic_error_line(utf8_lossy(stderr_text)));
  }
  if (!snapshot_seen) return make_error("Snapshot " + std::string(snapshot_id) + " not found.");
  std::string text;
  text.reserve(total + 2);
  text += '[';
  for (std::size_t i : listing_order(dirs, keys)) {
    // A size above 1 means at least one record follows the '['. Records are JSON objects and so
    // never empty.
    if (text.size() > 1) text += ',';
    text += records[i];
    // Swapping with an empty string frees each record as soon as it is copied, so the records and
    // the joined text are not both held whole.
    std::string().swap(records[i]);
  }
  text += ']';
  return text;
}

Result<RepoStats> repository_stats(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"stats", "--json", "--mode", "raw-data"});
  if (!out) return make_error(out.error());
  if (!out->success) return make_error(failed("stats", *out));
  const json doc = parse_lenient(out->stdout_text);
  RepoStats stats;
  stats.total_size = count_member(doc, "total_size");
  stats.total_file_count = count_member(doc, "total_file_count");
  // A failing snapshot query only leaves the count at 0.
  auto snapshots = query_snapshots(app, config);
  // snapshot_count stays 0 when the query fails.
  if (snapshots) stats.snapshot_count = snapshots->size();
  return stats;
}

ordered snapshot_to_json(SnapshotInfo s) {
  ordered j = ordered::object();
  // The fields are moved because the record is taken by value.
  j["id"] = std::move(s.id);
  j["short_id"] = std::move(s.short_id);
  j["time"] = std::move(s.time);
  j["hostname"] = std::move(s.hostname);
  j["username"] = std::move(s.username);
  j["paths"] = std::move(s.paths);
  j["tags"] = std::move(s.tags);
  return j;
}

ordered node_entry_to_json(NodeEntry e) {
  ordered j = ordered::object();
  j["name"] = std::move(e.name);
  j["path"] = std::move(e.path);
  j["kind"] = std::move(e.kind);
  // size is written as an unsigned JSON number, not as text.
  j["size"] = e.size;
  j["mtime"] = std::move(e.mtime);
  return j;
}

ordered repo_stats_to_json(const RepoStats& s) {
  ordered j = ordered::object();
  j["total_size"] = s.total_size;
  j["total_file_count"] = s.total_file_count;
  j["snapshot_count"] = s.snapshot_count;
  return j;
}

ordered snapshots_to_json(std::vector<SnapshotInfo> list) {
  // Each SnapshotInfo moves into snapshot_to_json, one at a time.
  return list_to_json(std::move(list), snapshot_to_json);
}

}  // namespace zarvo
