// One restore through the command body against real restic, as the program runs it, in a
// process of its own that a test can run as a normal user and kill at any moment. Arguments:
// host, port, user, repository path, snapshot id, include, target; or "--clear" alone, which
// clears what killed restores left, as the program does when it starts. The SFTP password comes
// in ZARVO_TEST_SFTP_PASSWORD (never on a command line); the records of restores stay in the
// XDG_STATE_HOME that the test hands down. Prints the reply; exit code 0 on success.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backup/restore_staging.h"
#include "command_fixture.h"
#include "lib/commands/snapshot_commands.h"

int main(int argc, char** argv) {
  using namespace zarvo;
  if (argc == 2 && std::string(argv[1]) == "--clear") {
    clear_abandoned_restores();
    return 0;
  }
  const char* sftp = std::getenv("ZARVO_TEST_SFTP_PASSWORD");
  const char* state = std::getenv("XDG_STATE_HOME");
  if (argc != 8 || !sftp || !state) {
    std::fprintf(stderr, "usage: restore_child HOST PORT USER REPO SNAPSHOT INCLUDE TARGET\n");
    return 2;
  }
  const std::string state_home = state;
  test::CommandFixture fixture;
  fixture.use_real_restic();
  // The fixture chose a state directory of its own; the test's is the one it will clear.
  test::ScopedEnv keep_state("XDG_STATE_HOME", state_home.c_str());
  fixture.configure(
      Connection{argv[1], argv[3], static_cast<std::uint16_t>(std::atoi(argv[2])), argv[4]}, sftp);
  const auto reply =
      lib::commands::restore_path(fixture.app(), argv[5], std::string(argv[6]), argv[7]);
  std::printf("%s\n", test::reply_text(reply).c_str());
  return reply.ok() ? 0 : 1;
}
