/*
 * Registers a shared sshd as a gtest global environment and points engine fixtures at it:
 * server_connection builds a Connection from the server's host, user and port plus a repository
 * path, configure_on_server stores it with the server's password, and SlowBackup adds 4 MiB of
 * random data and a fresh repository.
 */
#include "sftp_server.h"

#include "backup/repository.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zarvo::test {
namespace fs = std::filesystem;

namespace {

// gtest takes ownership of the environment, and registering it at static initialization puts it in
// place before RUN_ALL_TESTS.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SharedSshdEnvironment("zarvo-e2e"));

}  // namespace

SshdServer& sftp_server() { return shared_sshd(); }

Connection server_connection(const fs::path& repository) {
  const SshdServer& server = sftp_server();
  return {server.host(), server.user(), server.port(), repository.string()};
}

void configure_on_server(EngineFixture& app, const fs::path& repository,
                         std::vector<std::string> folders, std::vector<std::string> excludes) {
  app.configure(server_connection(repository), sftp_server().password(), std::move(folders),
                std::move(excludes));
}

SlowBackup::SlowBackup(std::uint32_t upload_kib) : repo(sftp_server().fresh_remote_dir()) {
  write_random_file(source.path() / "big.bin", 4 << 20);
  configure_on_server(app, repo->path(), {source.path().string()});
  // The repository is created before the upload limit is stored, so init_repository is not slowed
  // by it; callers check ready before using the fixture.
  ready = init_repository(app.handle(), app.snapshot());
  std::lock_guard lock(app.config.mutex);
  app.config.config.bandwidth_limit_kib = upload_kib;
}

}  // namespace zarvo::test
