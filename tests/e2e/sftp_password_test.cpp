// The stored SFTP password reaches ssh only through sshpass's environment: it stands on no
// command line of restic, sshpass or ssh while they run, and in no log, event or file; nor
// does the repository password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "backup/repository.h"
#include "backup/restic.h"
#include "sftp_server.h"

namespace zarvo::test {
namespace {
namespace fs = std::filesystem;

// Samples /proc until stopped: every process's command line is searched for the secrets, and
// the environment of restic started by this process for the SSHPASS entry.
class ProcessWatcher {
 public:
  ProcessWatcher(std::vector<std::string> secrets, std::string sshpass_entry)
      : secrets_(std::move(secrets)), sshpass_entry_(std::move(sshpass_entry)) {
    // Runs on its own thread until the destructor.
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ProcessWatcher() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Names (comm) of this process's descendants seen at least once.
  std::set<std::string> seen;
  // Command lines that held a secret, the secret masked.
  std::set<std::string> leaks;
  bool restic_had_sshpass = false;

 private:
  struct Proc {
    pid_t ppid = 0;
    std::string comm;
  };

  void scan() {
    std::map<pid_t, Proc> procs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      const std::string cmdline = read_file(entry.path() / "cmdline");
      for (const auto& secret : secrets_)
        if (cmdline.find(secret) != std::string::npos) leaks.insert(masked(cmdline));
      // stat: "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
      const std::string stat = read_file(entry.path() / "stat");
      const auto close = stat.rfind(')');
      const auto open = stat.find('(');
      if (close == std::string::npos || open == std::string::npos) continue;
      Proc p;
      p.comm = stat.substr(open + 1, close - open - 1);
      p.ppid = static_cast<pid_t>(std::atol(stat.c_str() + std::min(close + 4, stat.size())));
      procs[pid] = p;
    }
    const pid_t self = getpid();
    for (const auto& [pid, p] : procs) {
      if (!descends_from(procs, pid, self)) continue;
      seen.insert(p.comm);
      if (p.comm == "restic" && has_entry(read_file("/proc/" + std::to_string(pid) + "/environ")))
        restic_had_sshpass = true;
    }
  }

  static bool descends_from(const std::map<pid_t, Proc>& procs, pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 16; ++depth) {
      const auto it = procs.find(pid);
      if (it == procs.end()) return false;
      if (it->second.ppid == ancestor) return true;
      pid = it->second.ppid;
    }
    return false;
  }

  bool has_entry(const std::string& environ) const {
    std::size_t start = 0;
    while (start < environ.size()) {
      const auto end = environ.find('\0', start);
      if (environ.compare(start, end - start, sshpass_entry_) == 0) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  }

  std::string masked(std::string text) const {
    for (char& c : text)
      if (c == '\0') c = ' ';
    for (const auto& secret : secrets_)
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "<secret>");
    return text;
  }

  std::vector<std::string> secrets_;
  std::string sshpass_entry_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SftpPassword, StaysOffEveryCommandLineWhileResticRuns) {
  SshdServer& server = sftp_server();
  // The random part of the password: also found if something quoted or escaped the rest.
  const std::string& core = server.password_core();
  EngineFixture app(Restic::kReal);
  const auto repo = server.fresh_remote_dir();
  TempDir source;
  // Incompressible data under an upload limit keeps restic, sshpass and ssh alive for a few
  // seconds, long enough to be sampled many times.
  std::mt19937_64 random(7);
  std::string data(3u << 20, '\0');
  for (char& c : data) c = static_cast<char>(random());
  write_file(source.path() / "data.bin", data);
  configure_on_server(app, repo->path(), {source.path().string()});
  {
    std::lock_guard lock(app.config.mutex);
    app.config.config.bandwidth_limit_kib = 1024;
  }

  EnvVars env = {{"RESTIC_PASSWORD", "x"}};
  const auto args = restic_global_args(app.handle(), app.snapshot(), env);
  ASSERT_TRUE(args.ok()) << args.error();
  // Failure messages name where a secret was found, never the text that holds it.
  for (std::size_t i = 0; i < args->size(); ++i)
    EXPECT_EQ((*args)[i].find(core), std::string::npos) << "global argument " << i;
  ASSERT_GE(args->size(), 4u);
  EXPECT_NE((*args)[3].find("sshpass"), std::string::npos) << (*args)[3];
  EXPECT_NE(std::find(env.begin(), env.end(),
                      std::pair<std::string, std::string>("SSHPASS", server.password())),
            env.end());

  LogCapture logs;
  const std::vector<std::string> secrets = {core, std::string(EngineFixture::kResticPassword)};
  ProcessWatcher watcher(secrets, "SSHPASS=" + server.password());
  const Status init = init_repository(app.handle(), app.snapshot());
  ASSERT_TRUE(init.ok()) << init.error();
  ASSERT_TRUE(app.backup_and_wait());
  watcher.finish();

  const auto progress = app.events.events_named("backup://progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress.back().payload.find("\"phase\":\"done\""), std::string::npos)
      << progress.back().payload;
  for (const char* name : {"restic", "sshpass", "ssh"})
    EXPECT_TRUE(watcher.seen.count(name)) << name << " was never seen running";
  EXPECT_EQ(watcher.leaks, std::set<std::string>{});
  EXPECT_TRUE(watcher.restic_had_sshpass) << "restic's environment lacked SSHPASS";

  const std::string saved = read_file(config_path());
  EXPECT_FALSE(saved.empty());
  for (const auto& secret : secrets) {
    for (const auto& r : logs.records())
      EXPECT_EQ(r.text.find(secret), std::string::npos) << "a log record of " << r.target;
    for (const auto& e : app.events.events())
      EXPECT_EQ(e.payload.find(secret), std::string::npos) << e.name;
    EXPECT_EQ(saved.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace zarvo::test
