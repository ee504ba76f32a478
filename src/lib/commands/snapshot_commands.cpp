#include "lib/commands/snapshot_commands.h"

#include <utility>
#include <vector>

#include "backup/repository.h"
#include "config/config.h"

namespace zarvo::lib::commands {

namespace {

// The records as the page receives them, keys in declaration order.
Json snapshot_json(SnapshotInfo&& s) {
  Json j = Json::object();
  j["id"] = std::move(s.id);
  j["short_id"] = std::move(s.short_id);
  j["time"] = std::move(s.time);
  j["hostname"] = std::move(s.hostname);
  j["username"] = std::move(s.username);
  j["paths"] = std::move(s.paths);
  j["tags"] = std::move(s.tags);
  return j;
}

Json node_json(NodeEntry&& e) {
  Json j = Json::object();
  j["name"] = std::move(e.name);
  j["path"] = std::move(e.path);
  j["kind"] = std::move(e.kind);
  j["size"] = e.size;
  j["mtime"] = std::move(e.mtime);
  return j;
}

template <typename Record, typename ToJson>
Json list_json(std::vector<Record>&& records, ToJson to_json) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(records.size());
  for (Record& r : records) list.push_back(to_json(std::move(r)));
  return list;
}

}  // namespace

Reply list_snapshots(const App& app) {
  auto list = query_snapshots(app.engine, config_snapshot(*app.engine.config));
  if (!list) return make_error(list.error());
  return list_json(std::move(*list), snapshot_json);
}

Reply get_stats(const App& app) {
  auto stats = repository_stats(app.engine, config_snapshot(*app.engine.config));
  if (!stats) return make_error(stats.error());
  Json j = Json::object();
  j["total_size"] = stats->total_size;
  j["total_file_count"] = stats->total_file_count;
  j["snapshot_count"] = stats->snapshot_count;
  return j;
}

Reply list_dir(const App& app, const std::string& snapshot_id, const std::string& path) {
  auto entries = list_directory(app.engine, config_snapshot(*app.engine.config), snapshot_id, path);
  if (!entries) return make_error(entries.error());
  return list_json(std::move(*entries), node_json);
}

Reply restore_path(const App& app, const std::string& snapshot_id,
                   const std::optional<std::string>& include, const std::string& target) {
  auto restored = restore_from_snapshot(app.engine, config_snapshot(*app.engine.config),
                                        snapshot_id, include, resolve_restore_target(target));
  if (!restored) return make_error(restored.error());
  return Json(nullptr);
}

}  // namespace zarvo::lib::commands
