// The connection link pasted into the setup page: an sftp:// URL or a setup link whose query
// names the fields. The program's own string handling; no URL library is involved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "lib/commands/command.h"

namespace zarvo::lib::commands {

struct ConfigLink {
  std::string host;
  std::string user;
  std::uint16_t port = 22;
  std::string path;

  bool operator==(const ConfigLink&) const = default;
};

Result<ConfigLink> parse_config_link(std::string_view text);

// "%" and two hexadecimal digits become that byte; every other byte is copied. The result is
// read as UTF-8, invalid sequences becoming U+FFFD.
std::string percent_decode(std::string_view text);

// The command: {"host", "path", "port", "user"}, in that order. Main thread.
Reply parse_config_url(const App& app, const std::string& url);

}  // namespace zarvo::lib::commands
