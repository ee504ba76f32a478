#include "sftp_server.h"

#include "backup/repository.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zarvo::test {
namespace fs = std::filesystem;

namespace {

SshdServer* g_server = nullptr;

// Starts the server and sets the environment every restic run of this program inherits;
// runs on the main thread before the first test, when no other thread exists.
class SftpServerEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    auto server = SshdServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server.value());
    g_server = server_.get();
    const char* old_path = std::getenv("PATH");
    path_.emplace(
        "PATH",
        (server_->ssh_shim_dir().string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
    hostname_.emplace("HOSTNAME", "zarvo-e2e");
  }
  void TearDown() override {
    hostname_.reset();
    path_.reset();
    g_server = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<SshdServer> server_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> hostname_;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SftpServerEnvironment);

}  // namespace

SshdServer& sftp_server() {
  if (g_server == nullptr) std::abort();  // the environment failed to start it
  return *g_server;
}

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
  ready = init_repository(app.handle(), app.snapshot());
  std::lock_guard lock(app.config.mutex);
  app.config.config.bandwidth_limit_kib = upload_kib;
}

}  // namespace zarvo::test
