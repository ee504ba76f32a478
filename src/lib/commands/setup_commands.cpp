#include "lib/commands/setup_commands.h"

namespace zarvo::lib::commands {

Reply test_connection(const App&, const std::string&, const std::string&, std::uint16_t,
                      const std::string&, const std::string&, const std::string&) {
  return make_error("test_connection is not available yet.");
}

Reply setup_connect(const App&, const std::string&, const std::string&, std::uint16_t,
                    const std::string&, const std::string&, const std::string&) {
  return make_error("setup_connect is not available yet.");
}

}  // namespace zarvo::lib::commands
