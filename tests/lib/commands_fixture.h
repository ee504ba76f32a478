// The fixture of the tests of the command bodies against the fake restic and a stand-in shell:
// a configured installation on demand, restic's answers to the probe, a body run on a thread
// of its own, and the status events sent so far.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "command_fixture.h"

namespace zarvo::test {

using Args = std::vector<std::string>;

inline constexpr std::string_view kNoPassword =
    "Encryption password not set. Complete setup first.";

class Commands : public ::testing::Test, public CommandFixture {
 protected:
  void configure() {
    {
      std::lock_guard lock(config.mutex);
      config.config = sample_config();
    }
    secrets.put(kAccountRestic, "restic secret");
  }

  void probe_answers(std::string_view stderr_text, std::string_view exit_code) {
    set_stderr("snapshots", stderr_text);
    set_exit("snapshots", exit_code);
  }

  // Runs a body on its own thread, as the dispatcher runs it on a worker.
  std::future<lib::commands::Reply> start(std::function<lib::commands::Reply()> body) {
    return std::async(std::launch::async, std::move(body));
  }

  std::vector<RecordedEvent> status_events() const {
    return events.events_named("status://changed");
  }
};

}  // namespace zarvo::test
