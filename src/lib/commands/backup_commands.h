// Backup now, the retention run and the two folder choosers. Each runs on a task runtime
// worker; the choosers wait there for the dialog, which runs on the main thread.
#pragma once

#include "lib/commands/command.h"

namespace zarvo::lib::commands {

Reply backup_now(const App& app);        // null, before the backup runs
Reply run_retention(const App& app);     // null
Reply pick_folder(const App& app);       // the chosen path, or null
Reply pick_restore_dir(const App& app);  // the chosen path, or null

}  // namespace zarvo::lib::commands
