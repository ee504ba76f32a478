// Repository operations of the restic driver: each runs restic once, to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "config/config.h"
#include "engine/app_handle.h"

namespace zarvo {

struct SnapshotInfo {
  std::string id;
  std::string short_id;
  std::string time;
  std::string hostname;
  std::string username;
  std::vector<std::string> paths;
  std::vector<std::string> tags;
};

struct NodeEntry {
  std::string name;
  std::string path;
  std::string kind;  // "dir" or "file"
  std::uint64_t size = 0;
  std::string mtime;
};

struct RepoStats {
  std::uint64_t total_size = 0;
  std::uint64_t total_file_count = 0;
  std::uint64_t snapshot_count = 0;
};

enum class ProbeOutcome { kFound, kAbsent };

Status apply_retention(const AppHandle& app, const AppConfig& config);
Result<std::vector<SnapshotInfo>> query_snapshots(const AppHandle& app, const AppConfig& config);
Result<ProbeOutcome> probe_repository(const AppHandle& app, const AppConfig& config);
Status init_repository(const AppHandle& app, const AppConfig& config);

Result<std::vector<NodeEntry>> list_directory(const AppHandle& app, const AppConfig& config,
                                              std::string_view snapshot_id, std::string_view path);
Result<RepoStats> repository_stats(const AppHandle& app, const AppConfig& config);
Status restore_from_snapshot(const AppHandle& app, const AppConfig& config,
                             std::string_view snapshot_id,
                             const std::optional<std::string>& include, std::string_view target);

std::optional<std::string> json_string_value(const nlohmann::json& value);

std::string_view trim_trailing_slashes(std::string_view text);
std::string_view parent_dir(std::string_view path);
std::string_view entry_name(std::string_view path);
bool compare_node_entries(const NodeEntry& a, const NodeEntry& b);

// The directory list_directory asks restic for: "/" for "", "/" or slashes only, else the
// path without its trailing slashes.
std::string_view requested_directory(std::string_view path);

// The folder a restore writes into: "/" when the target is empty or white space only, else
// the target unchanged.
std::string resolve_restore_target(std::string_view target);

// The entry that one line of `restic ls --json` contributes to the listing of `directory`
// (as requested_directory gives it), or none. Lines that cannot be listed are mostly
// recognised without parsing them.
std::optional<NodeEntry> read_ls_line(std::string_view line, std::string_view directory);

// The name as the listing's order compares it: the full Unicode lower-case mapping,
// final sigma included. Bytes that are no UTF-8 are kept as they are.
std::string sort_key(std::string_view name);

// Compact JSON of the records, keys in declaration order.
std::string to_json(const SnapshotInfo& s);
std::string to_json(const std::vector<SnapshotInfo>& list);
std::string to_json(const NodeEntry& e);
std::string to_json(const std::vector<NodeEntry>& list);
std::string to_json(const RepoStats& s);

}  // namespace zarvo
