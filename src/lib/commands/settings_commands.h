// Schedule, upload settings, pause, launch at login and the file manager. Each runs on the
// main thread.
#pragma once

#include <cstdint>
#include <string>

#include "lib/commands/command.h"

namespace zarvo::lib::commands {

Reply set_schedule(const App& app, const std::string& schedule);  // null
Reply set_settings(const App& app, std::uint32_t bandwidth_limit_kib,
                   std::uint32_t connections);                 // null
Reply set_paused(const App& app, bool paused);                 // null
Reply get_autostart(const App& app);                           // bool; false on any error
Reply set_autostart(const App& app, bool enabled);             // null
Reply open_in_files(const App& app, const std::string& path);  // null

}  // namespace zarvo::lib::commands
