#include "lib/commands/backup_commands.h"

namespace zarvo::lib::commands {

Reply backup_now(const App&) { return make_error("backup_now is not available yet."); }
Reply run_retention(const App&) { return make_error("run_retention is not available yet."); }
Reply pick_folder(const App&) { return make_error("pick_folder is not available yet."); }
Reply pick_restore_dir(const App&) { return make_error("pick_restore_dir is not available yet."); }

}  // namespace zarvo::lib::commands
