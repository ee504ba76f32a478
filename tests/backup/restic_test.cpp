/*
 * Tests for starting restic: reading its error output, building its global arguments and
 * environment from the config and the stored secrets, refusing unusable destinations, collecting
 * or streaming its output, and handling the log file ssh writes for each run. ResticTest holds an
 * EngineFixture with a stored repository password; each test starts restic through run() or
 * run_restic_with(), then reads back the arguments and environment the fixture recorded for each
 * call. The sftp.command argument carries a fresh "-E FILE" on every run, so without_ssh_log()
 * strips it before comparing with kSshCommand or kSshpassCommand. ResticSshCommandTest instead
 * runs a real restic against a fake ssh that records the words it receives.
 */
#include "backup/restic.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "test_support.h"

namespace zarvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Besides the host key rule: ssh's own notices stay out of the error output, and a server that
// stops answering ends the connection within about a minute.
#define ZARVO_SSH_OPTIONS                                                  \
  "-o StrictHostKeyChecking=accept-new -o BatchMode=no -o LogLevel=ERROR " \
  "-o ServerAliveInterval=10 -o ServerAliveCountMax=3 -o ConnectTimeout=20 -s sftp"
// Expected sftp.command when no SFTP password is stored; user, host and port match
// sample_config(), whose repository is "sftp:u1@nas1:backup".
constexpr const char* kSshCommand = "sftp.command=ssh u1@nas1 -p 23 " ZARVO_SSH_OPTIONS;
// With an SFTP password stored, ssh is started through "sshpass -e", which takes the password from
// the SSHPASS variable rather than from an argument.
constexpr const char* kSshpassCommand =
    "sftp.command=sshpass -e ssh u1@nas1 -p 23 " ZARVO_SSH_OPTIONS;
// The same options as ZARVO_SSH_OPTIONS, split into the separate words the fake ssh records after
// the destination and "-p 23"; the two lists must be kept in step.
const std::vector<std::string> kSshOptionWords = {"-o", "StrictHostKeyChecking=accept-new",
                                                  "-o", "BatchMode=no",
                                                  "-o", "LogLevel=ERROR",
                                                  "-o", "ServerAliveInterval=10",
                                                  "-o", "ServerAliveCountMax=3",
                                                  "-o", "ConnectTimeout=20",
                                                  "-s", "sftp"};

// The sftp.command without ssh's "-E FILE", whose file is new for every run; the file named
// goes to `log` when given.
std::string without_ssh_log(const std::string& command, std::string* log = nullptr) {
  // Example: "ssh u1@nas1 -E /r/z/ssh.log -p 23" gives at = 11, end = the space before "-p", `log`
  // = "/r/z/ssh.log", and the result "ssh u1@nas1 -p 23".
  const std::size_t at = command.find(" -E ");
  // A command without " -E " comes back unchanged and leaves `log` untouched.
  if (at == std::string::npos) return command;
  const std::size_t end = command.find(' ', at + 4);
  // If the file is the last word, end is npos; substr then takes the rest of the string and
  // nothing follows the cut.
  if (log != nullptr) *log = command.substr(at + 4, end - (at + 4));
  return command.substr(0, at) + (end == std::string::npos ? "" : command.substr(end));
}

// Only "\n" ends a line and blank lines are skipped; a trailing "\r" is trimmed with the other
// white space, as in "padded line \r\n".
TEST(FirstLine, TakesTheFirstNonBlankLineTrimmed) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"", ""},
      {"\n \t\r\n\n", ""},
      {"Fatal: wrong password\nmore\n", "Fatal: wrong password"},
      {"\n  \n  padded line \r\nnext", "padded line"},
      {"\xC2\xA0\xE3\x80\x80 ideographic\xE2\x80\x83\n", "ideographic"},  // Unicode spaces
      {"no line feed", "no line feed"},
      {"a\rb\n", "a\rb"},  // a carriage return inside a line stays
  };
  // Streaming the input text identifies which case failed.
  for (const auto& tc : cases) EXPECT_EQ(first_line(tc.text), tc.line) << tc.text;
}

// restic_error_line prefers ssh's "Permission denied" line over restic's Fatal line whichever
// comes first, maps the host key banner to kHostKeyChanged even when a refusal follows it, and
// maps ssh's failed password prompt to the missing-password message.
TEST(ResticErrorLine, NamesWhySshCouldNotConnectWhereverResticRelayedIt) {
  const std::string refused = "subprocess sshpass: Permission denied, please try again.";
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"Fatal: wrong password or no key found\n", "Fatal: wrong password or no key found"},
      {refused + "\nFatal: unable to open repository at sftp:u@h:/r: error: EOF\n", refused},
      {"Fatal: unable to open repository at sftp:u@h:/r: error: EOF\n" + refused + "\n", refused},
      {"@@@@@@@@@@@\n@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @\n" + refused + "\n",
       std::string(kHostKeyChanged)},
      // No SFTP password stored: ssh itself asked for one, with or without a display.
      {"subprocess ssh: ssh_askpass: exec(/usr/bin/ssh-askpass): No such file or directory\n"
       "subprocess ssh: Permission denied, please try again.\nFatal: unable to open repository\n",
       "SFTP password not set."},
      {"subprocess ssh: read_passphrase: can't open /dev/tty: No such device or address\n",
       "SFTP password not set."},
  };
  for (const auto& tc : cases) EXPECT_EQ(restic_error_line(tc.text), tc.line) << tc.text;
}

// The stored repository password lets runs get past the password check; tests that need none erase
// it.
class ResticTest : public ::testing::Test {
 protected:
  ResticTest() { f.secrets.put(kAccountRestic, "repo-secret"); }

  // Runs "snapshots" unless a test names other arguments.
  Result<ResticOutput> run(const AppConfig& config, std::vector<std::string> args = {"snapshots"}) {
    return run_restic(f.handle(), config, args);
  }

  test::EngineFixture f;
};

// Zero connections is raised to 1; a bandwidth of 0 adds no --limit-upload, any other value is
// passed on as given. With no SFTP password stored, nothing goes into `env`.
TEST_F(ResticTest, GlobalArgumentsFollowConnectionsAndBandwidth) {
  const struct {
    std::uint32_t connections;
    std::uint32_t bandwidth;
    std::vector<std::string> args;
  } cases[] = {
      {0, 0, {"-o", "sftp.connections=1", "-o", kSshCommand}},
      {1, 0, {"-o", "sftp.connections=1", "-o", kSshCommand}},
      {5, 0, {"-o", "sftp.connections=5", "-o", kSshCommand}},
      {5, 2048, {"-o", "sftp.connections=5", "-o", kSshCommand, "--limit-upload", "2048"}},
  };
  for (const auto& tc : cases) {
    AppConfig config = test::EngineFixture::sample_config();
    config.connections = tc.connections;
    config.bandwidth_limit_kib = tc.bandwidth;
    EnvVars env;
    auto args = restic_global_args(f.handle(), config, env);
    ASSERT_TRUE(args.ok()) << args.error();
    EXPECT_EQ(*args, tc.args) << tc.connections << " " << tc.bandwidth;
    EXPECT_TRUE(env.empty());
  }
}

// The stored password replaces an inherited RESTIC_PASSWORD, while unrelated inherited variables
// reach restic unchanged. The eight words are four global ones followed by the four given.
TEST_F(ResticTest, RunPutsGlobalArgumentsBeforeTheSubcommandAndSetsTheEnvironment) {
  test::ScopedEnv inherited("RESTIC_PASSWORD", "inherited-must-be-replaced");
  test::ScopedEnv other("ZARVO_RT_INHERITED", "kept");
  auto out = run(test::EngineFixture::sample_config(), {"ls", "abc123", "--json", "/a b"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->success);
  ASSERT_EQ(f.call_count(), 1);
  std::vector<std::string> args = f.call_args(0);
  ASSERT_EQ(args.size(), 8u);
  // Word 3 is the sftp.command, whose per-run log path is removed before comparing.
  args[3] = without_ssh_log(args[3]);
  EXPECT_THAT(args, ElementsAre("-o", "sftp.connections=5", "-o", kSshCommand, "ls", "abc123",
                                "--json", "/a b"));
  const auto env = f.call_env(0);
  EXPECT_EQ(env.at("RESTIC_REPOSITORY"), "sftp:u1@nas1:backup");
  EXPECT_EQ(env.at("RESTIC_PASSWORD"), "repo-secret");
  EXPECT_EQ(env.at("RESTIC_PROGRESS_FPS"), "1");
  EXPECT_EQ(env.at("ZARVO_RT_INHERITED"), "kept");
  EXPECT_EQ(env.count("SSHPASS"), 0u);
}

TEST_F(ResticTest, SftpPasswordGoesThroughSshpassAndTheEnvironmentOnly) {
  // Holds spaces, both quote kinds, backslashes and a shell substitution, so any quoting of it
  // into an argument would show.
  const std::string password = "p a\"s's\\w\\\"ord $(id);";
  const struct {
    std::optional<std::string> stored;
    const char* command;
    std::optional<std::string> sshpass;
  } cases[] = {
      {std::nullopt, kSshCommand, std::nullopt},
      {"", kSshCommand, std::nullopt},  // an empty password counts as none
      {password, kSshpassCommand, password},
  };
  for (const auto& tc : cases) {
    test::EngineFixture fx;
    fx.secrets.put(kAccountRestic, "repo-secret");
    if (tc.stored) fx.secrets.put(kAccountSftp, *tc.stored);
    auto out = run_restic(fx.handle(), test::EngineFixture::sample_config(), {"snapshots"});
    ASSERT_TRUE(out.ok()) << out.error();
    const auto args = fx.call_args(0);
    EXPECT_EQ(without_ssh_log(args.at(3)), tc.command);
    const auto env = fx.call_env(0);
    if (tc.sshpass) {
      EXPECT_EQ(env.at("SSHPASS"), *tc.sshpass);
      // A distinctive piece of the password must appear in no argument, only in SSHPASS.
      for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr("w\\\"ord")));
    } else {
      EXPECT_EQ(env.count("SSHPASS"), 0u);
    }
  }
}

// Nothing is kept from the first run: the second picks up the changed repository password, and the
// newly stored SFTP password switches it to sshpass.
TEST_F(ResticTest, SecretsAreReadAfreshForEveryRun) {
  const AppConfig config = test::EngineFixture::sample_config();
  ASSERT_TRUE(run(config).ok());
  f.secrets.put(kAccountRestic, "changed");
  f.secrets.put(kAccountSftp, "now-set");
  ASSERT_TRUE(run(config).ok());
  EXPECT_EQ(f.call_env(1).at("RESTIC_PASSWORD"), "changed");
  EXPECT_EQ(f.call_env(1).at("SSHPASS"), "now-set");
  EXPECT_EQ(without_ssh_log(f.call_args(1).at(3)), kSshpassCommand);
}

// Three failures that happen before restic can start, each reported with its own message and an
// ok-less Result.
TEST_F(ResticTest, FailuresBeforeTheRun) {
  const AppConfig config = test::EngineFixture::sample_config();

  // The missing password is reported even though restic is missing as well.
  f.secrets.erase(kAccountRestic);
  // With both the password and restic missing, the password error wins, so the secret is checked
  // before restic is looked for.
  f.remove_restic();
  auto out = run(config);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Encryption password not set. Complete setup first.");

  f.secrets.put(kAccountRestic, "repo-secret");
  out = run(config);
  ASSERT_FALSE(out.ok());
  // Once the password is back, starting the missing program fails; "os error 2" is the system's
  // no-such-file error.
  EXPECT_EQ(out.error(), "failed to run restic: No such file or directory (os error 2)");

  // Making the program lookup itself fail reports the lookup's own message.
  f.program.fail_with("cannot read /proc/self/exe");
  out = run(config);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "restic sidecar unavailable: cannot read /proc/self/exe");
}

// A leading "-" could be taken by ssh as an option, and a user or host holding both quote kinds or
// ending in a backslash is refused rather than quoted. Every check happens before spawning, so no
// case records a call.
TEST_F(ResticTest, RestrictedDestinationsAreRefusedBeforeAnythingStarts) {
  const struct {
    const char* user;
    const char* host;
    const char* error;
  } cases[] = {
      {"u1", "-oProxyCommand=touch /tmp/pwned", "Invalid SFTP host: it must not begin with \"-\""},
      {"-oProxyCommand=x", "nas1", "Invalid SFTP user: it must not begin with \"-\""},
      {"a'b", "c\"d",
       "Invalid SFTP user or host: it must not hold both kinds of quote or end in \"\\\""},
      {"u1", "nas 1\\",
       "Invalid SFTP user or host: it must not hold both kinds of quote or end in \"\\\""},
  };
  for (const auto& tc : cases) {
    AppConfig config = test::EngineFixture::sample_config();
    config.connection.user = tc.user;
    config.connection.host = tc.host;
    auto out = run(config);
    ASSERT_FALSE(out.ok()) << tc.user << "@" << tc.host;
    EXPECT_EQ(out.error(), tc.error);
  }
  EXPECT_EQ(f.call_count(), 0);
}

// A missing final line feed is added, invalid UTF-8 bytes become U+FFFD (EF BF BD), a 200000-byte
// line stays whole, and a nonzero exit or a kill still gives an ok Result with success set to
// false.
TEST_F(ResticTest, OutputTextsKeepWhatResticWrote) {
  const std::string giant(200000, 'j');
  const struct {
    const char* name;
    std::string stdout_file;
    std::string stderr_file;
    const char* exit;
    bool success;
    std::string stdout_text;
    std::string stderr_text;
  } cases[] = {
      {"no output", "", "", "0", true, "", ""},
      {"lines", "[1]\n\n[2]\n", "warn\n", "0", true, "[1]\n\n[2]\n", "warn\n"},
      {"last line without line feed", "a\nb", "e", "0", true, "a\nb\n", "e\n"},
      {"invalid UTF-8",
       "a\xff"
       "b\n",
       "\xc3(\n", "0", true,
       "a\xEF\xBF\xBD"
       "b\n",
       "\xEF\xBF\xBD(\n"},
      {"a line longer than the runner's pieces stays whole", giant, "", "0", true, giant + "\n",
       ""},
      {"exit code 3", "partial\n", "Fatal: boom\n", "3", false, "partial\n", "Fatal: boom\n"},
      {"killed by a signal", "x\n", "", "KILL", false, "x\n", ""},
  };
  // A fresh fixture per case keeps one case's scripted output and exit from reaching the next.
  for (const auto& tc : cases) {
    test::EngineFixture fx;
    fx.secrets.put(kAccountRestic, "repo-secret");
    fx.set_stdout("stats", tc.stdout_file);
    fx.set_stderr("stats", tc.stderr_file);
    fx.set_exit("stats", tc.exit);
    auto out = run_restic(fx.handle(), test::EngineFixture::sample_config(), {"stats"});
    ASSERT_TRUE(out.ok()) << tc.name << ": " << out.error();
    EXPECT_EQ(out->success, tc.success) << tc.name;
    EXPECT_EQ(out->stdout_text, tc.stdout_text) << tc.name;
    EXPECT_EQ(out->stderr_text, tc.stderr_text) << tc.name;
  }
}

// Lines reach the first reader without their "\n", a final line without one is still handed over,
// and a "\r\n" line arrives as "\r" since only "\n" is stripped; stderr reaches the second reader
// as raw data.
TEST_F(ResticTest, StreamingHandsOverLinesWithoutTerminators) {
  f.set_stdout("backup", "{\"a\":1}\n\r\n{\"b\":2}\nlast");
  f.set_stderr("backup", "note\n");
  std::vector<std::string> lines;
  std::string stderr_text;
  const ResticReaders readers{[&](std::string_view line) { lines.emplace_back(line); },
                              [&](std::string_view data) { stderr_text += data; }, [] {}};
  auto exit_code =
      run_restic_with(f.handle(), test::EngineFixture::sample_config(), {"backup"}, readers);
  ASSERT_TRUE(exit_code.ok()) << exit_code.error();
  EXPECT_EQ(*exit_code, 0);
  EXPECT_THAT(lines, ElementsAre("{\"a\":1}", "\r", "{\"b\":2}", "last"));
  EXPECT_EQ(stderr_text, "note\n");
}

// restic relays ssh's error lines only when its reader wins the race with its own exit; ssh
// writes them into a file of the run instead, and they follow restic's own error output.
TEST_F(ResticTest, SshsReasonComesFromItsOwnLogEveryTime) {
  // Each relayed line is prefixed with the program that ran ssh, sshpass when a password is stored
  // and ssh otherwise; "\r\n" becomes "\n", blank lines are dropped, and an empty log adds
  // nothing.
  const struct {
    const char* password;
    const char* written;  // by ssh, with its "\r\n"
    const char* relayed;
  } cases[] = {
      {"sftp secret", "Permission denied, please try again.\r\n",
       "subprocess sshpass: Permission denied, please try again.\n"},
      {"", "ssh: connect to host nas1 port 23: Connection refused\r\n\r\nsecond\r\n",
       "subprocess ssh: ssh: connect to host nas1 port 23: Connection refused\n"
       "subprocess ssh: second\n"},
      {"", "", ""},  // ssh said nothing
  };
  const std::string fatal =
      "Fatal: unable to open repository at sftp:u1@nas1:backup: unable to start the sftp "
      "session, error: EOF\n";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.written);
    f.secrets.put(kAccountSftp, tc.password);
    // The script cuts the log path out of word 4 of its arguments, between " -E " and the next
    // space, appends ssh's text there, then writes restic's Fatal line and exits 1.
    f.set_script("snapshots",
                 "log=${4#* -E }; log=${log%% *}\n"
                 "printf '" +
                     std::string(tc.written) +
                     "' >> \"$log\"\n"
                     "printf '%s' '" +
                     fatal + "' >&2\nexit 1\n");
    // Taken before the run so that call_args(call) reads this run's arguments.
    const int call = f.call_count();
    auto out = run(test::EngineFixture::sample_config());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_FALSE(out->success);
    // ssh's lines follow restic's own error output.
    EXPECT_EQ(out->stderr_text, fatal + tc.relayed);
    std::string log;
    (void)without_ssh_log(f.call_args(call).at(3), &log);
    ASSERT_FALSE(log.empty());
    EXPECT_FALSE(std::filesystem::exists(log)) << "the run's log is removed after it";
  }
}

// ssh's log lives in a private folder of its own in XDG_RUNTIME_DIR, which the session's end
// clears also after a kill -9 of the program; without a usable one, in the cache directory.
// Nothing of it stays after the run.
TEST_F(ResticTest, SshsLogLivesInAPrivateRunFolder) {
  // A usable XDG_RUNTIME_DIR holds the run folder; an unset, relative or nonexistent one falls
  // back to XDG_CACHE_HOME.
  test::TempDir runtime, cache;
  const std::string missing = (runtime.path() / "missing").string();
  const struct {
    const char* name;
    const char* runtime_dir;
    std::filesystem::path parent;
  } cases[] = {
      {"runtime directory", runtime.path().c_str(), runtime.path()},
      {"none", nullptr, cache.path()},
      {"relative", "run", cache.path()},
      {"missing", missing.c_str(), cache.path()},
  };
  test::ScopedEnv cache_home("XDG_CACHE_HOME", cache.path().c_str());
  // The script records the log path and its folder's mode, then writes "denied" as ssh would; no
  // SFTP password is stored, so the prefix is "subprocess ssh".
  f.set_script("snapshots",
               "log=${4#* -E }; log=${log%% *}\n"
               "printf '%s' \"$log\" > \"$dir/log-path\"\n"
               "stat -c %a \"${log%/*}\" > \"$dir/log-mode\"\n"
               "echo denied > \"$log\"\n");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", tc.runtime_dir);
    auto out = run(test::EngineFixture::sample_config());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->stderr_text, "subprocess ssh: denied\n");
    const std::filesystem::path log = test::read_file(f.scenario() / "log-path");
    EXPECT_EQ(log.parent_path().parent_path(), tc.parent);
    EXPECT_TRUE(log.parent_path().filename().string().starts_with("zarvo-ssh-")) << log;
    // Mode 700: only the owner can enter the folder.
    EXPECT_EQ(test::read_file(f.scenario() / "log-mode"), "700\n");
    EXPECT_FALSE(std::filesystem::exists(log.parent_path())) << "left after the run";
  }
  // After every case, neither directory keeps anything of the runs.
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

// restic splits the sftp.command into words itself: hostile users and hosts must reach ssh as
// one argument that is no option. The real restic runs a recording `ssh` found on PATH.
class ResticSshCommandTest : public ResticTest {
 protected:
  // Puts the scenario's bin ahead of PATH so restic finds the fake ssh first, and keeps restic's
  // cache inside the scenario. The real restic comes from ZARVO_RESTIC_SOURCE when set, else
  // /usr/bin/restic.
  ResticSshCommandTest()
      : path_("PATH", ((f.scenario() / "bin").string() + ":" + std::getenv("PATH")).c_str()),
        cache_("RESTIC_CACHE_DIR", (f.scenario() / "cache").c_str()) {
    std::filesystem::create_directories(f.scenario() / "bin");
    const char* restic = std::getenv("ZARVO_RESTIC_SOURCE");
    std::filesystem::remove(f.scenario() / "restic");
    std::filesystem::create_symlink(restic ? restic : "/usr/bin/restic", f.scenario() / "restic");
    const auto ssh = f.scenario() / "bin" / "ssh";
    // The fake ssh writes each argument followed by a NUL byte to ssh.args and exits 1, so restic
    // fails without connecting.
    test::write_file(ssh, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.args\"\nexit 1\n");
    std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
  }

  // Splits the NUL-terminated words back into arguments, then drops "-E" and its path after
  // checking where the path lies.
  std::vector<std::string> ssh_args() {
    std::vector<std::string> out;
    const std::string data = test::read_file(f.scenario() / "bin" / "ssh.args");
    std::size_t start = 0;
    for (std::size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
      out.push_back(data.substr(start, end - start));
    }
    // ssh's log file is one word, new for every run, in the runtime directory.
    const auto log = std::find(out.begin(), out.end(), "-E");
    if (log != out.end() && log + 1 != out.end()) {
      EXPECT_TRUE(log[1].starts_with((f.scenario() / "zarvo-ssh-").string())) << log[1];
      out.erase(log, log + 2);
    }
    return out;
  }

  test::ScopedEnv path_;
  test::ScopedEnv cache_;
};

TEST_F(ResticSshCommandTest, DestinationReachesSshAsOneArgument) {
  const struct {
    const char* user;
    const char* host;
  } cases[] = {
      {"u1", "nas1"},      {"u1", "a b"},   {"u1", "a\"b"}, {"a'b", "nas1"},
      {"u1", "x;y"},       {"u1", "$(id)"}, {"u1", "a,b"},  {"a b", "c\td"},
      {"u1", "h\xC3\xA9"}, {"u1", "a\\b"},  {"u\"1", "h-"},
  };
  for (const auto& tc : cases) {
    AppConfig config = test::EngineFixture::sample_config();
    config.connection.user = tc.user;
    config.connection.host = tc.host;
    // Removes the last case's record so a run that never reaches ssh cannot pass on stale words.
    std::filesystem::remove(f.scenario() / "bin" / "ssh.args");
    auto out = run(config);
    ASSERT_TRUE(out.ok()) << out.error();
    // The fake ssh always fails, so restic cannot succeed; only the recorded words matter.
    EXPECT_FALSE(out->success);
    // Spaces, quotes, shell characters, a comma, a tab, UTF-8 and a backslash must all arrive
    // unchanged as one "user@host" word.
    const std::string destination = std::string(tc.user) + "@" + tc.host;
    std::vector<std::string> expected = {destination, "-p", "23"};
    expected.insert(expected.end(), kSshOptionWords.begin(), kSshOptionWords.end());
    EXPECT_THAT(ssh_args(), ElementsAreArray(expected)) << destination << "\n" << out->stderr_text;
  }
}

// The ssh started through sshpass must receive the same words, here with a host holding a space.
TEST_F(ResticSshCommandTest, SshpassStartsTheSameSshCommand) {
  f.secrets.put(kAccountSftp, "sftp secret");
  AppConfig config = test::EngineFixture::sample_config();
  config.connection.host = "a b";
  auto out = run(config);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<std::string> expected = {"u1@a b", "-p", "23"};
  expected.insert(expected.end(), kSshOptionWords.begin(), kSshOptionWords.end());
  EXPECT_THAT(ssh_args(), ElementsAreArray(expected)) << out->stderr_text;
}

}  // namespace
}  // namespace zarvo
