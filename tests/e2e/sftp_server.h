// The private sshd that every test of an end-to-end program shares, and the engine fixture with
// real restic configured against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "sshd_fixture.h"

namespace zarvo::test {

// The server of this test program, started before the first test and stopped after the last.
SshdServer& sftp_server();

// The connection to the shared server with `repository` as its path.
Connection server_connection(const std::filesystem::path& repository);

// Configures `app` against the shared server at `repository` with the given folders and
// excludes, and stores both passwords (the server's SFTP password).
void configure_on_server(EngineFixture& app, const std::filesystem::path& repository,
                         std::vector<std::string> folders = {},
                         std::vector<std::string> excludes = {});

// A new repository on the shared server, created, and an application whose one folder holds
// 4 MiB of random data uploaded at `upload_kib` KiB/s: a backup that is still under way for a
// while after it starts.
struct SlowBackup {
  explicit SlowBackup(std::uint32_t upload_kib);
  std::unique_ptr<RemoteDir> repo;
  TempDir source;
  EngineFixture app{Restic::kReal};
  Status ready;  // the repository's creation
};

}  // namespace zarvo::test
