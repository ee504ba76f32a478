// Repository operations of the restic driver: each runs restic once, to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backup/ls_reader.h"
#include "backup/unicode_lower.h"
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

// The folder a restore writes into: "/" when the target is empty or white space only, else
// the target unchanged.
std::string resolve_restore_target(std::string_view target);

// Compact JSON of the records, keys in declaration order.
std::string to_json(const SnapshotInfo& s);
std::string to_json(const std::vector<SnapshotInfo>& list);
std::string to_json(const NodeEntry& e);
std::string to_json(const std::vector<NodeEntry>& list);
std::string to_json(const RepoStats& s);

}  // namespace zarvo
