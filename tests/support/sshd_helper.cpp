// The private sshd of the test fixtures as a program, for the window tests and benches written
// in Python. Prints one JSON line {host, port, user, password, home, ssh_shim_dir, remote} and
// serves until its standard input ends (the test closes it, or dies). `ssh_shim_dir` holds the
// ssh that knows this server's host key; `remote` names a fresh repository location under
// `home`, removed again at the end. Needs root, like the fixture.
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "sshd_fixture.h"

int main() {
  auto server = zarvo::test::SshdServer::start();
  if (!server.ok()) {
    std::fprintf(stderr, "sshd_helper: %s\n", server.error().c_str());
    return 1;
  }
  const zarvo::test::SshdServer& sshd = **server;
  const auto remote = (*server)->fresh_remote_dir();
  const nlohmann::json info = {{"host", sshd.host()},
                               {"port", sshd.port()},
                               {"user", sshd.user()},
                               {"password", sshd.password()},
                               {"home", sshd.home().string()},
                               {"ssh_shim_dir", sshd.ssh_shim_dir().string()},
                               {"remote", remote->path().string()}};
  std::printf("%s\n", info.dump().c_str());
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
