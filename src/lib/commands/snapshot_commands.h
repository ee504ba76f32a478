// Snapshot browsing, statistics and restore. Each runs on a task runtime worker and waits for
// restic.
#pragma once

#include <optional>
#include <string>

#include "lib/commands/command.h"

namespace zarvo::lib::commands {

Reply list_snapshots(const App& app);  // list of SnapshotInfo records
Reply get_stats(const App& app);       // RepoStats record
// List of NodeEntry records, as text: a folder may hold 100,000 entries.
TextReply list_dir(const App& app, const std::string& snapshot_id, const std::string& path);
Reply restore_path(const App& app, const std::string& snapshot_id,
                   const std::optional<std::string>& include, const std::string& target);  // null

}  // namespace zarvo::lib::commands
