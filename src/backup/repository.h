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
// Retention for a repository that another run of the program uses: applied on a worker of the
// task runtime once the repository is free (put_off_until_free), unless the configuration of
// `generation` was reset or replaced by then. Logs what becomes of it.
void put_off_retention(const AppHandle& app, const AppConfig& config, std::uint64_t generation);
Result<std::vector<SnapshotInfo>> query_snapshots(const AppHandle& app, const AppConfig& config);
Result<ProbeOutcome> probe_repository(const AppHandle& app, const AppConfig& config);
Status init_repository(const AppHandle& app, const AppConfig& config);

// The entries of one directory of a snapshot, in listing order (compare_node_entries), as
// the JSON text of a list of node_entry_to_json records. Each record is written as restic
// prints its line: for a folder of 100,000 entries, building a JSON value after restic ends
// would cost more time than restic's own output takes.
Result<std::string> list_directory_json(const AppHandle& app, const AppConfig& config,
                                        std::string_view snapshot_id, std::string_view path);
Result<RepoStats> repository_stats(const AppHandle& app, const AppConfig& config);
// Restores through a staging folder on the destination's file system (restore_staging.h), so
// that no file is ever left half-written, or straight into place where no staging folder can be
// had; fails when restic restored nothing for the include, and names the entries that restic
// or the placement could not restore while every other entry is in place.
Status restore_from_snapshot(const AppHandle& app, const AppConfig& config,
                             std::string_view snapshot_id,
                             const std::optional<std::string>& include, std::string_view target);

// restic reads an argument that begins with "-" as an option, so such a snapshot id or
// directory would change what the command does.
bool reads_as_option(std::string_view argument);

std::optional<std::string> json_string_value(const nlohmann::json& value);

// The folder a restore writes into: "/" when the target is empty or white space only, else
// the target unchanged.
std::string resolve_restore_target(std::string_view target);

// The records as the page receives them, keys in declaration order: the one writer of each.
// Records are taken by value so that their texts move into the JSON value.
nlohmann::ordered_json snapshot_to_json(SnapshotInfo s);
nlohmann::ordered_json snapshots_to_json(std::vector<SnapshotInfo> list);
nlohmann::ordered_json node_entry_to_json(NodeEntry e);
nlohmann::ordered_json repo_stats_to_json(const RepoStats& s);

}  // namespace zarvo
