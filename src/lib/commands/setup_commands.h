// The connection test and the setup of the repository. Both run on a task runtime worker and
// wait for restic.
#pragma once

#include <cstdint>
#include <string>

#include "lib/commands/command.h"

namespace zarvo::lib::commands {

// Answers the success text.
Reply test_connection(const App& app, const std::string& host, const std::string& user,
                      std::uint16_t port, const std::string& path, const std::string& sftp_password,
                      const std::string& restic_password);
// Answers null.
Reply setup_connect(const App& app, const std::string& host, const std::string& user,
                    std::uint16_t port, const std::string& path, const std::string& sftp_password,
                    const std::string& restic_password);

}  // namespace zarvo::lib::commands
