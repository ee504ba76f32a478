/*
 * Thin bodies over repository queries. Each takes a `config_snapshot` of the current
 * configuration, passes it with the engine to one repository function, and turns a failure into an
 * error reply. `list_dir` returns ready JSON text in a `TextReply`, which the dispatcher forwards
 * without parsing.
 */
#include "lib/commands/snapshot_commands.h"

#include <utility>

#include "backup/repository.h"
#include "config/config.h"

namespace zarvo::lib::commands {

Reply list_snapshots(const App& app) {
  // The snapshot is taken once per call, so the whole query uses a single configuration.
  auto list = query_snapshots(app.engine, config_snapshot(*app.engine.config));
  if (!list) return make_error(list.error());
  return snapshots_to_json(std::move(*list));
}

Reply get_stats(const App& app) {
  auto stats = repository_stats(app.engine, config_snapshot(*app.engine.config));
  if (!stats) return make_error(stats.error());
  return repo_stats_to_json(*stats);
}

TextReply list_dir(const App& app, const std::string& snapshot_id, const std::string& path) {
  auto listing =
      list_directory_json(app.engine, config_snapshot(*app.engine.config), snapshot_id, path);
  if (!listing) return make_error(listing.error());
  return JsonText{std::move(*listing)};
}

Reply restore_path(const App& app, const std::string& snapshot_id,
                   const std::optional<std::string>& include, const std::string& target) {
  // The target text goes through `resolve_restore_target` before the restore sees it.
  auto restored = restore_from_snapshot(app.engine, config_snapshot(*app.engine.config),
                                        snapshot_id, include, resolve_restore_target(target));
  if (!restored) return make_error(restored.error());
  return Json(nullptr);
}

}  // namespace zarvo::lib::commands
