// The private sshd of the test fixtures, for the window tests written in Python: prints one
// JSON line {host, port, user, password, ssh_dir, remote} and serves until its standard input
// closes. `ssh_dir` holds the ssh that knows this server's host key; `remote` is a fresh
// repository location that is removed again at the end.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "sshd_fixture.h"

int main() {
  auto server = zarvo::test::SshdServer::start();
  if (!server) {
    std::fprintf(stderr, "sshd_helper: %s\n", server.error().c_str());
    return 1;
  }
  const auto& sshd = **server;
  const auto remote = (*server)->fresh_remote_dir();
  const nlohmann::json info = {{"host", sshd.host()},
                               {"port", sshd.port()},
                               {"user", sshd.user()},
                               {"password", sshd.password()},
                               {"ssh_dir", sshd.ssh_shim_dir().string()},
                               {"remote", remote->path().string()}};
  std::cout << info.dump() << std::endl;
  for (char c; std::cin.get(c);) {
  }
  return 0;
}
