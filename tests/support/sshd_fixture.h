// A private SSH server on 127.0.0.1 for tests that run restic over SFTP: one password user,
// a fresh host key and a free port per server, stopped with the object. Needs root (it
// creates the user and starts sshd). Several test programs may each run their own server at
// the same time: they share the user and its password, never a port or a repository.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/result.h"
#include "test_support.h"

namespace zarvo::test {

// A directory under the test user's home that a test hands to restic as its repository. It
// does not exist yet; the destructor removes whatever restic put there.
class RemoteDir {
 public:
  explicit RemoteDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoteDir();
  RemoteDir(const RemoteDir&) = delete;
  RemoteDir& operator=(const RemoteDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class SshdServer {
 public:
  static constexpr std::string_view kUser = "zarvotest";

  // Makes sure the user exists with the shared password, then starts sshd on a free port and
  // waits until it accepts connections. The error says which step failed.
  static Result<std::unique_ptr<SshdServer>> start();
  ~SshdServer();  // stops sshd
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  std::string user() const { return std::string(kUser); }
  // The user's login password: random letters and digits (password_core) followed by
  // characters that a shell or a word splitter would read (blank, quotes, backslash, $).
  const std::string& password() const { return password_; }
  const std::string& password_core() const { return password_core_; }
  const std::filesystem::path& home() const { return home_; }

  // A directory holding an `ssh` that records host keys in this server's own known_hosts
  // (already holding this server's key) and then runs the real ssh. Put it first on PATH,
  // where sshpass and restic look for ssh.
  const std::filesystem::path& ssh_shim_dir() const { return shim_dir_; }

  // A new repository location under the user's home, unique to this process.
  std::unique_ptr<RemoteDir> fresh_remote_dir();

  pid_t pid() const { return pid_; }

  // Stops sshd and every session process it started (SIGSTOP), as a server that hangs; and
  // lets them go on again. The destructor lets them go on before it stops the server.
  void stop_answering();
  void resume();

  // This server's entry in the known_hosts file of the ssh shim; set_known_hosts replaces the
  // file's content (for instance with another key for this server, or nothing).
  std::string known_hosts_entry() const;
  void set_known_hosts(std::string_view content);

 private:
  SshdServer() = default;
  Status prepare_user();
  Status launch();

  TempDir dir_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  std::string password_;
  std::string password_core_;
  std::filesystem::path home_;
  std::filesystem::path shim_dir_;
  void signal_all(int signal);

  pid_t pid_ = -1;
  int remote_dirs_ = 0;
  std::string public_key_;
};

// The one server of a test program: the environment that
// `::testing::AddGlobalTestEnvironment(new SharedSshdEnvironment(...))` registers starts it before
// the first test (putting the ssh shim first on PATH, and setting HOSTNAME when given) and stops
// it after the last. Its SetUp and TearDown run on the main thread when no other thread exists.
class SharedSshdEnvironment final : public ::testing::Environment {
 public:
  explicit SharedSshdEnvironment(const char* hostname = nullptr) : hostname_value_(hostname) {}
  void SetUp() override;
  void TearDown() override;

 private:
  const char* hostname_value_;
  std::unique_ptr<SshdServer> server_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> hostname_;
};

// The server the environment started; aborts when it failed to start one.
SshdServer& shared_sshd();

}  // namespace zarvo::test
