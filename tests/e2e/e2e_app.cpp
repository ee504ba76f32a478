/*
 * Defines the server environment shared by every test of this program and the members of E2eApp. A
 * global gtest environment starts one SshdServer before the first test and publishes it through
 * g_server for sftp_server(). It also puts the server's ssh shim directory at the front of PATH
 * and sets HOSTNAME for every restic this process runs, and TearDown undoes all of this in
 * reverse. E2eApp builds an application handle from its own members, configures it against that
 * server, and reads back the progress and status events it recorded.
 */
#include "e2e_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zarvo::test {
namespace fs = std::filesystem;

namespace {

// Non-null only between SetUp and TearDown; sftp_server aborts on null, so a test reached after a
// failed start stops the process instead of using a missing server.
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
    // PATH gets the shim directory first, so a program found there wins over any other of the same
    // name; with no PATH set, "/usr/bin:/bin" keeps the usual tools reachable.
    const char* old_path = std::getenv("PATH");
    path_.emplace(
        "PATH",
        (server_->ssh_shim_dir().string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
    hostname_.emplace("HOSTNAME", "zarvo-e2e");
  }
  // Reverse order of SetUp: the variables are restored before the server goes, and g_server is
  // cleared before the server is destroyed, so sftp_server never returns a dangling reference.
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

// Registered during static initialisation, before main runs the tests; gtest owns the environment
// object from here on.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SftpServerEnvironment);

}  // namespace

SshdServer& sftp_server() {
  if (g_server == nullptr) std::abort();  // the environment failed to start it
  return *g_server;
}

// Members initialise in declaration order, so dir exists before cache_env and config_env point
// into it.
E2eApp::E2eApp()
    : cache_env("RESTIC_CACHE_DIR", (dir.path() / "cache").c_str()),
      config_env("XDG_CONFIG_HOME", (dir.path() / "config").c_str()),
      state(default_config()),
      program(dir.path() / "program") {
  fs::create_directories(dir.path() / "program");
  // create_symlink throws if the link already exists; it cannot here, since dir is new for each
  // E2eApp.
  fs::create_symlink("/usr/bin/restic", dir.path() / "program" / "restic");
}

AppHandle E2eApp::handle() {
  return make_app_handle(state, runtime, secrets, processes, tasks, clock, events, tray, program);
}

void E2eApp::configure(const fs::path& repository, std::vector<std::string> folders,
                       std::vector<std::string> excludes) {
  const SshdServer& server = sftp_server();
  {
    std::lock_guard lock(state.mutex);
    AppConfig& c = state.config;
    c.configured = true;
    c.connection = {server.host(), server.user(), server.port(), repository.string()};
    c.folders = std::move(folders);
    c.excludes = std::move(excludes);
    c.schedule = Schedule::kManual;
  }
  secrets.put(kAccountSftp, server.password());
  secrets.put(kAccountRestic, kResticPassword);
}

bool E2eApp::backup_and_wait() {
  // Counts the status events already sent, so only this run's two are awaited: with 2 earlier
  // events, the wait ends at 4 or more, the last false and runtime.running cleared.
  const std::size_t before = status_running().size();
  backup_now_task(handle());
  // A run sends "status://changed" at its start and, once the flag is cleared, at its end.
  return wait_for(
      [&] {
        const auto running = status_running();
        return running.size() >= before + 2 && !running.back() && !runtime.running;
      },
      std::chrono::seconds(120));
}

std::vector<nlohmann::json> E2eApp::progress() const {
  std::vector<nlohmann::json> out;
  for (const auto& e : events.events_named("backup://progress"))
    out.push_back(nlohmann::json::parse(e.payload, nullptr, false));
  return out;
}

std::vector<bool> E2eApp::status_running() const {
  std::vector<bool> out;
  for (const auto& e : events.events_named("status://changed")) {
    const auto payload = nlohmann::json::parse(e.payload, nullptr, false);
    // A payload that is not an object, or lacks a boolean "running", counts as false.
    const bool running = payload.is_object() && payload.contains("running") &&
                         payload["running"].is_boolean() && payload["running"].get<bool>();
    out.push_back(running);
  }
  return out;
}

}  // namespace zarvo::test
