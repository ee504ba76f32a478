#include "backup/repository.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup/restic.h"
#include "backup/restic_json.h"
#include "common/json_text.h"
#include "common/text.h"

namespace zarvo {
namespace {

using nlohmann::json;

std::string failed(std::string_view what, const ResticOutput& out) {
  return "restic " + std::string(what) + " failed: " + restic_error_line(out.stderr_text);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// restic reads an argument that begins with "-" as an option, so such a snapshot id or
// directory would change what the command does.
bool reads_as_option(std::string_view argument) {
  return !argument.empty() && argument.front() == '-';
}

// restic's arguments for the listing of `directory`; refused when one would read as an option.
Result<std::vector<std::string>> ls_args(std::string_view snapshot_id,
                                         const std::string& directory) {
  if (reads_as_option(snapshot_id)) return make_error("Invalid snapshot id.");
  if (reads_as_option(directory)) return make_error("Invalid directory path.");
  std::vector<std::string> args = {"ls", std::string(snapshot_id), "--json"};
  if (directory != "/") args.push_back(directory);
  return args;
}

// The same order as a stable sort under compare_node_entries, with each name lower-cased
// once instead of at every comparison.
std::vector<NodeEntry> in_listing_order(std::vector<NodeEntry> entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const NodeEntry& e : entries) keys.push_back(sort_key(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return listed_before(entries[a].kind == "dir", keys[a], entries[b].kind == "dir", keys[b]);
  });
  std::vector<NodeEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

// Replies keep the keys in declaration order.
using ordered = nlohmann::ordered_json;

void append_json(ordered& out, const SnapshotInfo& s) {
  out = ordered::object();
  out["id"] = s.id;
  out["short_id"] = s.short_id;
  out["time"] = s.time;
  out["hostname"] = s.hostname;
  out["username"] = s.username;
  out["paths"] = s.paths;
  out["tags"] = s.tags;
}

}  // namespace

Status apply_retention(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config,
                        // Hourly: the hourly and 6-hourly schedules keep the day's restore
                        // points.
                        {"forget", "--keep-hourly", "24", "--keep-daily", "30", "--keep-weekly",
                         "12", "--keep-monthly", "24", "--keep-yearly", "5", "--prune"});
  if (!out) return make_error(out.error());
  if (out->success) return {};
  return make_error(failed("forget/prune", *out));
}

Result<std::vector<SnapshotInfo>> query_snapshots(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"snapshots", "--json"});
  if (!out) return make_error(out.error());
  if (!out->success) return make_error(failed("snapshots", *out));
  std::vector<SnapshotInfo> list;
  const json doc = parse_lenient(out->stdout_text);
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
  std::stable_sort(list.begin(), list.end(),
                   [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.time > b.time; });
  return list;
}

Result<ProbeOutcome> probe_repository(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"snapshots", "--json", "--latest", "1"});
  if (!out) return make_error(out.error());
  if (out->success) return ProbeOutcome::kFound;
  if (contains(out->stderr_text, "does not exist") ||
      contains(out->stderr_text, "unable to open config"))
    return ProbeOutcome::kAbsent;
  return make_error("connection failed: " + restic_error_line(out->stderr_text));
}

Status init_repository(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"init"});
  if (!out) return make_error(out.error());
  if (out->success) return {};
  if (contains(out->stderr_text, "already initialized") ||
      contains(out->stderr_text, "already exists"))
    return {};
  return make_error("restic init failed: " + std::string(trim_ws(out->stderr_text)));
}

std::string resolve_restore_target(std::string_view target) {
  if (trim_ws(target).empty()) return "/";
  return std::string(target);
}

Result<std::vector<NodeEntry>> list_directory(const AppHandle& app, const AppConfig& config,
                                              std::string_view snapshot_id, std::string_view path) {
  const std::string directory(requested_directory(path));
  Result<std::vector<std::string>> args = ls_args(snapshot_id, directory);
  if (!args) return make_error(args.error());

  std::vector<NodeEntry> entries;
  std::string stderr_text;
  const ResticReaders readers{// Runs on this thread, once per standard-output line as it arrives.
                              [&](std::string_view line) {
                                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                                if (auto entry = read_ls_line(line, directory))
                                  entries.push_back(std::move(*entry));
                              },
                              [&](std::string_view data) { stderr_text += data; },
                              [&] {
                                entries.clear();
                                stderr_text.clear();
                              }};
  Result<std::optional<int>> exit_code = run_restic_with(app, config, *args, readers);
  if (!exit_code) return make_error(exit_code.error());
  if (*exit_code != 0) {
    return make_error("restic ls failed: " + restic_error_line(utf8_lossy(stderr_text)));
  }
  return in_listing_order(std::move(entries));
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
  if (snapshots) stats.snapshot_count = snapshots->size();
  return stats;
}

Status restore_from_snapshot(const AppHandle& app, const AppConfig& config,
                             std::string_view snapshot_id,
                             const std::optional<std::string>& include, std::string_view target) {
  if (reads_as_option(snapshot_id)) return make_error("Invalid snapshot id.");
  std::vector<std::string> args = {"restore", std::string(snapshot_id), "--target",
                                   std::string(target)};
  if (include && !include->empty()) {
    args.push_back("--include");
    args.push_back(*include);
  }
  auto out = run_restic(app, config, args);
  if (!out) return make_error(out.error());
  if (!out->success) return make_error(failed("restore", *out));
  return {};
}

std::string to_json(const SnapshotInfo& s) {
  ordered j;
  append_json(j, s);
  return to_compact_json(j);
}

std::string to_json(const std::vector<SnapshotInfo>& list) {
  ordered j = ordered::array();
  for (const SnapshotInfo& s : list) {
    ordered item;
    append_json(item, s);
    j.push_back(std::move(item));
  }
  return to_compact_json(j);
}

namespace {
ordered node_json(const NodeEntry& e) {
  ordered j = ordered::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["kind"] = e.kind;
  j["size"] = e.size;
  j["mtime"] = e.mtime;
  return j;
}
}  // namespace

std::string to_json(const NodeEntry& e) { return to_compact_json(node_json(e)); }

std::string to_json(const std::vector<NodeEntry>& list) {
  ordered j = ordered::array();
  for (const NodeEntry& e : list) j.push_back(node_json(e));
  return to_compact_json(j);
}

std::string to_json(const RepoStats& s) {
  ordered j = ordered::object();
  j["total_size"] = s.total_size;
  j["total_file_count"] = s.total_file_count;
  j["snapshot_count"] = s.snapshot_count;
  return to_compact_json(j);
}

}  // namespace zarvo
