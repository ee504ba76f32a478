// The application handle as the command bodies get it, without a window: the engine
// fixture (fake restic, in-memory secrets, recording events and tray) and a stand-in shell
// whose folder chooser and launch-at-login service a test plays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "lib/commands/command.h"
#include "lib/desktop.h"
#include "stand_in_shell.h"

namespace zarvo::test {

class CommandFixture : public EngineFixture {
 public:
  lib::App app();

  // Replaces the fake restic with the real one.
  void use_real_restic();
  // Makes the configuration directory unusable, so that every save fails from now on.
  void break_config_dir();
  // The restic calls so far with restic's global options left out.
  std::vector<std::vector<std::string>> subcommands() const;
  // config.json as it stands on disk; none when it is missing or unreadable.
  std::optional<AppConfig> saved_config() const;

  StandInShell shell{tasks};
};

// The reply as compact JSON (a text reply as it stands), or "error: " and the error text.
std::string reply_text(const lib::commands::Reply& reply);
std::string reply_text(const lib::commands::TextReply& reply);
// A text reply as the page reads it: its text parsed; an error stays that error.
lib::commands::Reply parsed(const lib::commands::TextReply& reply);

}  // namespace zarvo::test
