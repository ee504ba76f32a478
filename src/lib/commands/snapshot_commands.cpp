#include "lib/commands/snapshot_commands.h"

namespace zarvo::lib::commands {

Reply list_snapshots(const App&) { return make_error("list_snapshots is not available yet."); }
Reply get_stats(const App&) { return make_error("get_stats is not available yet."); }
Reply list_dir(const App&, const std::string&, const std::string&) {
  return make_error("list_dir is not available yet.");
}
Reply restore_path(const App&, const std::string&, const std::optional<std::string>&,
                   const std::string&) {
  return make_error("restore_path is not available yet.");
}

}  // namespace zarvo::lib::commands
