// Snapshot browsing, statistics and restore. Each runs on a task runtime worker and waits for
// restic.
#pragma once

#include <optional>
#include <string>

#include "lib/commands/command.h"

namespace zarvo::lib::commands {

Reply list_snapshots(const App& app);  // list of SnapshotInfo records
Reply get_stats(const App& app);       // RepoStats record
Reply list_dir(const App& app, const std::string& snapshot_id,
               const std::string& path);  // list of NodeEntry records
Reply restore_path(const App& app, const std::string& snapshot_id,
                   const std::optional<std::string>& include, const std::string& target);  // null

}  // namespace zarvo::lib::commands
