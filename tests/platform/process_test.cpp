/*
 * Checks PosixProcessLauncher and current_executable against real /bin/sh children. run_to_end
 * spawns a command and pulls events from next() until it returns nothing. It sorts them into
 * stdout pieces, stderr pieces and the termination, and notes whether the termination came last.
 * The tests cover line splitting, output written after the child exits, signals, passing of
 * arguments and environment, inherited descriptors, spawn errors, large and flooding output, and
 * dropping a process early.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace zarvo::platform {
namespace {

using ::testing::ElementsAre;

Command sh(const std::string& script, std::vector<std::string> extra = {}) {
  Command c;
  c.program = "/bin/sh";
  // "sh" is $0, so the extra arguments become $1 onward without passing through the script's text.
  c.args = {"-c", script, "sh"};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

struct Collected {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::optional<int> exit_code;
  std::optional<int> signal;
  int terminations = 0;
  // True only when kTerminated was the final event, since every event resets it first.
  bool terminated_last = false;
};

Collected run_to_end(const Command& command) {
  PosixProcessLauncher launcher;
  auto process = launcher.spawn(command);
  EXPECT_TRUE(process.ok()) << process.error();
  Collected c;
  // EXPECT_TRUE has already recorded a failed spawn; an empty Collected is returned.
  if (!process) return c;
  while (auto event = (*process)->next()) {
    c.terminated_last = false;
    switch (event->kind) {
      case ProcessEvent::Kind::kStdout:
        c.out.push_back(event->data);
        break;
      case ProcessEvent::Kind::kStderr:
        c.err.push_back(event->data);
        break;
      case ProcessEvent::Kind::kTerminated:
        c.exit_code = event->exit_code;
        c.signal = event->signal;
        ++c.terminations;
        c.terminated_last = true;
        break;
      case ProcessEvent::Kind::kError:
        ADD_FAILURE() << "read error: " << event->data;
        break;
    }
  }
  return c;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

TEST(PosixProcessLauncher, DeliversLinesOfBothStreamsThenTheExitCode) {
  const Collected c =
      run_to_end(sh("printf 'a\\n\\nb\\n'; printf 'e1\\n' >&2; printf tail; exit 3"));
  EXPECT_THAT(c.out, ElementsAre("a\n", "\n", "b\n", "tail"));
  EXPECT_THAT(c.err, ElementsAre("e1\n"));
  EXPECT_EQ(c.exit_code, 3);
  EXPECT_EQ(c.terminations, 1);
  EXPECT_TRUE(c.terminated_last);
}

// restic's ssh writes to restic's stderr and may outlive it: the channel stays open until every
// writer is gone, and the end of the child comes last.
TEST(PosixProcessLauncher, OutputAfterTheChildsExitIsStillDelivered) {
  // The background subshell keeps stdout open after the shell exits, so "late" must still arrive
  // before the termination.
  const Collected c = run_to_end(sh("(sleep 0.2; echo late) & echo early; exit 4"));
  EXPECT_THAT(c.out, ElementsAre("early\n", "late\n"));
  EXPECT_EQ(c.exit_code, 4);
  EXPECT_TRUE(c.terminated_last);
}

TEST(PosixProcessLauncher, KilledChildHasTheSignalAndNoExitCode) {
  // $$ is the shell itself, so the child dies by SIGKILL without ever exiting.
  const Collected c = run_to_end(sh("echo before; kill -KILL $$"));
  EXPECT_THAT(c.out, ElementsAre("before\n"));
  EXPECT_EQ(c.terminations, 1);
  EXPECT_EQ(c.exit_code, std::nullopt);
  EXPECT_EQ(c.signal, SIGKILL);
}

TEST(PosixProcessLauncher, PassesArgumentsVerbatimWithoutAShell) {
  const std::vector<std::string> args = {"a b", "\"q\"", "'s'", "$(id)", "x;y", "", "back\\slash"};
  // Printing each argument in brackets shows it arrives as one word and unexpanded; the empty
  // string gives "[]".
  const Collected c = run_to_end(sh("for a; do printf '[%s]\\n' \"$a\"; done", args));
  EXPECT_THAT(c.out, ElementsAre("[a b]\n", "[\"q\"]\n", "['s']\n", "[$(id)]\n", "[x;y]\n", "[]\n",
                                 "[back\\slash]\n"));
}

TEST(PosixProcessLauncher, AddedVariablesReplaceInheritedOnes) {
  test::ScopedEnv replaced("ZARVO_PT_REPLACED", "old");
  test::ScopedEnv kept("ZARVO_PT_KEPT", "kept value");
  // sort fixes the order; KEPT shows that inherited variables not named in env pass through
  // unchanged.
  Command c = sh("env | grep '^ZARVO_PT_' | sort");
  c.env = {{"ZARVO_PT_REPLACED", "new"}, {"ZARVO_PT_ADDED", "with = and 'quotes'"}};
  EXPECT_THAT(run_to_end(c).out,
              ElementsAre("ZARVO_PT_ADDED=with = and 'quotes'\n", "ZARVO_PT_KEPT=kept value\n",
                          "ZARVO_PT_REPLACED=new\n"));
}

TEST(PosixProcessLauncher, ChildGetsNullStdinAndNoOtherDescriptor) {
  // A descriptor left open without close-on-exec, as a careless library might.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // $$ is the shell, so ls lists the shell's own descriptors; leaky would show up as 3 or higher
  // if it had been inherited.
  const Collected c = run_to_end(sh("readlink /proc/$$/fd/0; ls /proc/$$/fd"));
  close(leaky);
  EXPECT_THAT(c.out, ElementsAre("/dev/null\n", "0\n", "1\n", "2\n"));
}

TEST(PosixProcessLauncher, SpawnFailureGivesTheSystemsReason) {
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  const struct {
    std::filesystem::path program;
    const char* error;
  } cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "not-executable", "Permission denied (os error 13)"},
  };
  PosixProcessLauncher launcher;
  for (const auto& tc : cases) {
    auto process = launcher.spawn(Command{tc.program, {}, {}});
    ASSERT_FALSE(process.ok()) << tc.program;
    // The message is the system's reason followed by its number, as "(os error N)".
    EXPECT_EQ(process.error(), tc.error);
  }
}

TEST(PosixProcessLauncher, LongLinesComeInBoundedPiecesAndManyLinesInOrder) {
  const Collected c = run_to_end(sh("head -c 200000 /dev/zero | tr '\\0' x; echo; seq 1 100000"));
  ASSERT_GE(c.out.size(), 100004u);
  std::string giant;
  std::size_t i = 0;
  // Pieces are joined until one ends in a line feed, which closes the 200000-byte line.
  for (; giant.empty() || giant.back() != '\n'; ++i) {
    // Every piece but the one with the line feed is full.
    if (c.out[i].back() != '\n') {
      EXPECT_EQ(c.out[i].size(), kMaxLineBytes);
    }
    EXPECT_LE(c.out[i].size(), kMaxLineBytes);
    giant += c.out[i];
  }
  EXPECT_EQ(giant, std::string(200000, 'x') + "\n");
  // What remains must be exactly the seq output, one line per piece.
  ASSERT_EQ(c.out.size() - i, 100000u);
  for (int n = 1; n <= 100000; ++n, ++i) {
    if (c.out[i] != std::to_string(n) + "\n") {
      FAIL() << "line " << n << " is " << c.out[i];
    }
  }
}

// The child fills the stderr pipe long before it writes to stdout: a runner that drained the
// streams one after the other would wait for ever.
TEST(PosixProcessLauncher, FloodOnStderrDoesNotBlockStdout) {
  const Collected c =
      run_to_end(sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; echo done; exit 0"));
  EXPECT_THAT(c.out, ElementsAre("done\n"));
  EXPECT_EQ(joined(c.err).size(), 3000000u);
  EXPECT_EQ(c.exit_code, 0);
}

// Dropping the process early must neither leave the child blocked on a full pipe nor leave a
// zombie: the runner drains and reaps on its own.
TEST(PosixProcessLauncher, DroppedProcessIsStillDrainedAndReaped) {
  PosixProcessLauncher launcher;
  auto process = launcher.spawn(sh("echo first; head -c 20000000 /dev/zero; exit 0"));
  ASSERT_TRUE(process.ok()) << process.error();
  auto event = (*process)->next();
  ASSERT_TRUE(event.has_value());
  const std::filesystem::path proc_entry = "/proc/" + std::to_string((*process)->pid());
  // Destroys the process after one event, while the child still has about 20 MB left to write to
  // stdout.
  process->reset();
  // The /proc entry goes away only once the child has been reaped, so this also rules out a
  // zombie.
  EXPECT_TRUE(test::wait_for([&] { return !std::filesystem::exists(proc_entry); }));
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // The file name must be this test binary's own.
  EXPECT_EQ(exe->filename(), "process_test");
}

}  // namespace
}  // namespace zarvo::platform
