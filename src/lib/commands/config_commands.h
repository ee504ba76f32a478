// The commands that read the configuration record or change its folder lists, the two stored
// passwords, and the reset to a first start. The three that reach the keyring (update_secrets,
// secrets_present, reset_app) run on a worker, since the keyring may wait for its unlock
// prompt; the others on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/commands/command.h"

namespace zarvo::lib::commands {

Reply get_config(const App& app);            // the record, keys and forms as in config.json
Reply get_status(const App& app);            // StatusPayload record
Reply get_home_dir(const App& app);          // text; empty when there is no home directory
Reply get_default_excludes(const App& app);  // list of texts
Reply set_folders(const App& app, const std::vector<std::string>& folders);    // null
Reply set_excludes(const App& app, const std::vector<std::string>& excludes);  // null
// A given SFTP password replaces the stored one (the empty text removes it); a non-empty
// encryption password replaces the stored one. Null.
Reply update_secrets(const App& app, const std::optional<std::string>& sftp_password,
                     const std::optional<std::string>& restic_password);
Reply secrets_present(const App& app);  // {"restic": bool, "sftp": bool}
Reply reset_app(const App& app);        // null

}  // namespace zarvo::lib::commands
