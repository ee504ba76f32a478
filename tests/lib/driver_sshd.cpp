// The private SFTP server of the window tests, as a program: starts the sshd fixture, prints
// one JSON line with what a client needs, and stops the server when its standard input ends
// (the test closes it, or dies). Needs root, like the fixture.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "sshd_fixture.h"

int main() {
  auto server = zarvo::test::SshdServer::start();
  if (!server.ok()) {
    std::fprintf(stderr, "sshd fixture: %s\n", server.error().c_str());
    return 1;
  }
  const zarvo::test::SshdServer& s = **server;
  const nlohmann::json info = {
      {"host", s.host()},          {"port", s.port()},
      {"user", s.user()},          {"password", s.password()},
      {"home", s.home().string()}, {"ssh_shim_dir", s.ssh_shim_dir().string()}};
  std::printf("%s\n", info.dump().c_str());
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
