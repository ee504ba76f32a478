// The real zarvo-backup under a virtual display: its window, hiding on close and on
// "--minimized", the tray indicator, a screenshot of the window for the artifacts, one copy
// per session bus (also beside a copy that does not answer), the libraries' messages in the
// log file, and standard error (the web process's and the program's own) in the log file too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

// Last: Xlib defines macros (None, Status, ...) that clash with the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace zarvo {
namespace {

using namespace std::chrono_literals;

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

struct WindowInfo {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

int field(const std::string& info, const std::string& name) {
  const auto at = info.find(name);
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
}

// The program's top-level windows, found by their exact title (GTK's 1x1 leader windows
// left out).
std::vector<WindowInfo> main_windows() {
  std::vector<WindowInfo> found;
  const std::string ids = capture("xdotool search --name '^Zarvo Backup$'");
  for (std::size_t pos = 0; pos < ids.size();) {
    const std::size_t end = ids.find('\n', pos);
    const std::string id = ids.substr(pos, end - pos);
    pos = end == std::string::npos ? ids.size() : end + 1;
    if (id.empty()) continue;
    const std::string info = capture("xwininfo -id " + id);
    WindowInfo w;
    w.id = std::stoul(id);
    w.x = field(info, "Absolute upper-left X:");
    w.y = field(info, "Absolute upper-left Y:");
    w.width = field(info, "Width:");
    w.height = field(info, "Height:");
    w.viewable = info.find("Map State: IsViewable") != std::string::npos;
    if (w.width > 1 && w.height > 1) found.push_back(w);
  }
  return found;
}

std::optional<WindowInfo> main_window() {
  auto windows = main_windows();
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

// The colour of one screen pixel as "#RRGGBB".
std::string pixel(int x, int y) {
  const std::string txt = capture("import -window root -depth 8 -crop 1x1+" + std::to_string(x) +
                                  "+" + std::to_string(y) + " txt:-");
  const auto hash = txt.find("  #");  // after the header line "# ImageMagick ..."
  return hash == std::string::npos ? "" : txt.substr(hash + 2, 7);
}

// Sends the window manager's close request, as a title bar's close button does.
void send_delete_window(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

// One run of the program with its own home; stopped by its pid at the end.
class Program {
 public:
  explicit Program(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    std::filesystem::create_directories(home_.path() / "config");
    const std::string exe = std::string(ZARVO_BINARY_DIR) + "/zarvo-backup";
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    std::vector<std::string> replaced = {"HOME=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME="};
    for (const std::string& e : extra_env) replaced.push_back(e.substr(0, e.find('=') + 1));
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (std::none_of(replaced.begin(), replaced.end(),
                       [&](const std::string& name) { return v.starts_with(name); })) {
        env_text.emplace_back(v);
      }
    }
    env_text.push_back("HOME=" + home_.path().string());
    env_text.push_back("XDG_CONFIG_HOME=" + (home_.path() / "config").string());
    env_text.push_back("XDG_STATE_HOME=" + (home_.path() / "state").string());
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path().c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, error_path().c_str(), O_WRONLY | O_CREAT, 0600);
    started_ = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (running()) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);  // a stopped copy takes the SIGTERM only once it goes on
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  bool running() {
    if (exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // The wait status once it has ended.
  std::optional<int> ended() {
    if (running()) return std::nullopt;
    return status_;
  }
  void signal(int number) { kill(pid_, number); }
  // Standard output, then standard error.
  std::string output() const { return standard_output() + errors(); }
  std::string standard_output() const { return test::read_file(log_path()); }
  std::string errors() const { return test::read_file(error_path()); }
  std::string log_file() const {
    return test::read_file(home_.path() / "state/com.zarvo.backup/logs/zarvo-backup.log");
  }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  std::filesystem::path log_path() const { return home_.path() / "output.log"; }
  std::filesystem::path error_path() const { return home_.path() / "errors.log"; }
  test::TempDir home_;
  pid_t pid_ = 0;
  bool started_ = false;
  bool exited_ = false;
  int status_ = 0;
};

TEST(Program, ShowsTheWindowAndHidesItOnClose) {
  Program program({});
  ASSERT_TRUE(program.started());
  std::optional<WindowInfo> w;
  ASSERT_TRUE(test::wait_for([&] { return (w = main_window()) && w->viewable; }, 30s))
      << program.output();
  EXPECT_EQ(w->width, 1040);
  EXPECT_EQ(w->height, 720);
  EXPECT_EQ(w->x, (1280 - 1040) / 2) << "centred";
  EXPECT_EQ(w->y, (800 - 720) / 2) << "centred";

  // The page has painted once the card in the middle shows its panel colour; the bottom
  // corners keep the page background (the setup screen's glow fades out above them).
  EXPECT_TRUE(test::wait_for([&] { return pixel(w->x + 520, w->y + 360) == "#1A1E29"; }, 30s))
      << pixel(w->x + 520, w->y + 360);
  EXPECT_EQ(pixel(w->x + 5, w->y + w->height - 5), "#0F1117");
  std::filesystem::create_directories(std::string(ZARVO_BINARY_DIR) + "/artifacts");
  EXPECT_EQ(
      std::system(("import -window root " + std::string(ZARVO_BINARY_DIR) + "/artifacts/window.png")
                      .c_str()),
      0);

  // The real indicator came up: the library loaded and, with no watcher on this bus, its
  // fallback window exists.
  EXPECT_NE(program.output().find("tray: using libayatana-appindicator3.so.1"), std::string::npos)
      << program.output();

  send_delete_window(w->id);
  EXPECT_TRUE(test::wait_for([&] { return (w = main_window()) && !w->viewable; }, 10s));
  EXPECT_TRUE(program.running()) << program.output();
}

TEST(Program, MinimizedStartsHiddenAndKeepsRunning) {
  struct Case {
    const char* arg;
    bool hidden;
  };
  for (const Case& c :
       {Case{"--minimized", true}, Case{"--MINIMIZED", false}, Case{"--minimized=yes", false}}) {
    SCOPED_TRACE(c.arg);
    Program program({c.arg});
    ASSERT_TRUE(program.started());
    std::optional<WindowInfo> w;
    // The page's first get_status answer is logged by nothing, so wait for the window to
    // settle: shown, or created and left unmapped.
    ASSERT_TRUE(test::wait_for([&] { return (w = main_window()).has_value(); }, 30s))
        << program.output();
    if (c.hidden) {
      EXPECT_TRUE(test::wait_for([&] { return !(w = main_window())->viewable; }, 10s));
      EXPECT_TRUE(program.running()) << program.output();
    } else {
      EXPECT_TRUE(test::wait_for([&] { return (w = main_window())->viewable; }, 10s));
    }
  }
}

// A second start on the same session bus hands over to the first and ends with status 0,
// before it builds anything of its own: no config directory, no tray, no window. Without
// "--minimized" the first copy's hidden window comes back; with it, nothing changes.
TEST(Program, ASecondStartHandsOverToTheFirstAndEnds) {
  Program first({});
  ASSERT_TRUE(first.started());
  std::optional<WindowInfo> w;
  ASSERT_TRUE(test::wait_for([&] { return (w = main_window()) && w->viewable; }, 30s))
      << first.output();
  send_delete_window(w->id);
  ASSERT_TRUE(test::wait_for([&] { return (w = main_window()) && !w->viewable; }, 10s));

  struct Case {
    std::vector<std::string> args;
    const char* said;
    bool shown_after;
  };
  for (const Case& c : {Case{{"--minimized"}, "started minimized, so it is left as it is", false},
                        Case{{}, "its window is shown", true}}) {
    SCOPED_TRACE(c.said);
    const auto begin = std::chrono::steady_clock::now();
    Program second(c.args);
    ASSERT_TRUE(second.started());
    std::optional<int> status;
    ASSERT_TRUE(test::wait_for([&] { return (status = second.ended()).has_value(); }, 20s))
        << second.output();
    const auto took = std::chrono::steady_clock::now() - begin;
    std::printf(
        "second start %s: ended after %lld ms, printed:\n%s", c.args.empty() ? "" : "--minimized",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        second.output().c_str());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << second.output();
    EXPECT_NE(second.output().find("Zarvo Backup is running already; " + std::string(c.said)),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("tray:"), std::string::npos) << second.output();
    EXPECT_FALSE(std::filesystem::exists(second.home() / "config" / "zarvo-backup"))
        << "the second start loaded a configuration";

    // The shown window is the first copy's: one window in all, and one copy runs.
    ASSERT_TRUE(
        test::wait_for([&] { return (w = main_window()) && w->viewable == c.shown_after; }, 10s));
    EXPECT_EQ(main_windows().size(), 1u);
    EXPECT_TRUE(first.running()) << first.output();
    std::size_t copies = 0;
    for (const auto& p : test::list_processes())
      copies += p.ppid == getpid() && p.comm == "zarvo-backup";
    EXPECT_EQ(copies, 1u);
  }
}

// A copy that is stopped (a hung main loop looks the same on the bus) never answers a later
// start: the later start says so and ends with status 1 within a few seconds, rather than
// aborting after GLib's 25 s. Once the stopped copy is gone a start comes up as the first.
TEST(Program, ASecondStartBesideAStoppedCopySaysSoAndEnds) {
  Program first({});
  ASSERT_TRUE(first.started());
  std::optional<WindowInfo> w;
  ASSERT_TRUE(test::wait_for([&] { return (w = main_window()) && w->viewable; }, 30s))
      << first.output();
  first.signal(SIGSTOP);

  const std::string said = "Zarvo Backup is running already but does not answer";
  for (const char* arg : {"", "--minimized"}) {
    SCOPED_TRACE(arg);
    Program second(*arg ? std::vector<std::string>{arg} : std::vector<std::string>{});
    ASSERT_TRUE(second.started());
    std::optional<int> status;
    ASSERT_TRUE(test::wait_for([&] { return (status = second.ended()).has_value(); }, 15s))
        << second.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << second.output();
    EXPECT_NE(second.errors().find(said), std::string::npos) << second.errors();
    EXPECT_NE(second.log_file().find("[error][zarvo_backup_lib] " + said), std::string::npos)
        << second.log_file();
  }

  first.signal(SIGKILL);
  ASSERT_TRUE(test::wait_for([&] { return first.ended().has_value(); }, 10s));
  Program third({});
  ASSERT_TRUE(third.started());
  // The tray is set up after the window, by the one copy that runs.
  ASSERT_TRUE(
      test::wait_for([&] { return third.output().find("tray: using") != std::string::npos; }, 30s))
      << third.output();
  EXPECT_TRUE(test::wait_for(
      [&] {
        const auto windows = main_windows();
        return windows.size() == 1 && windows.front().viewable;
      },
      10s));
  EXPECT_TRUE(third.running()) << third.output();
  EXPECT_EQ(third.output().find("running already"), std::string::npos) << third.output();
}

// Without a session bus the program still runs, as the only copy it can know of, and the
// libraries' warnings about it reach the log file, not only standard error.
TEST(Program, WithoutASessionBusItRunsAndLogsTheLibrariesWarnings) {
  Program program({}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zarvo-bus"});
  ASSERT_TRUE(program.started());
  std::optional<WindowInfo> w;
  ASSERT_TRUE(test::wait_for([&] { return (w = main_window()) && w->viewable; }, 30s))
      << program.output();
  const auto log_file = program.home() / "state/com.zarvo.backup/logs/zarvo-backup.log";
  // The tray's menu library warns once the tray is up, after the window.
  EXPECT_TRUE(test::wait_for(
      [&] {
        return test::read_file(log_file).find("[LIBDBUSMENU-GLIB] Unable to get session bus") !=
               std::string::npos;
      },
      10s))
      << test::read_file(log_file);
  EXPECT_NE(
      test::read_file(log_file).find(
          "[warning][zarvo_backup_lib] no session bus: a second start will not find this copy"),
      std::string::npos)
      << test::read_file(log_file);
  EXPECT_TRUE(program.running()) << program.output();
}

// The web process inherits the program's standard error; what it writes there is still on
// standard error, and in the log file under its own name. Without an accessibility bus it
// warns as soon as it starts.
TEST(Program, TheWebProcesssWarningsAreInTheLogAndOnStandardError) {
  Program program({}, {"AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/zarvo-a11y"});
  ASSERT_TRUE(program.started());
  const std::string warning = "WARNING **: ";
  const std::string said = "Can't connect to a11y bus";
  ASSERT_TRUE(test::wait_for(
      [&] {
        return program.log_file().find("[warning][WebKitWebProcess] ** (WebKitWebProcess:") !=
               std::string::npos;
      },
      30s))
      << program.log_file() << program.errors();
  const std::string log = program.log_file();
  const std::size_t at = log.find("[warning][WebKitWebProcess] ** (WebKitWebProcess:");
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(warning), std::string::npos) << line;
  EXPECT_NE(line.find(said), std::string::npos) << line;
  // Standard error keeps GLib's own line as the web process wrote it.
  const std::string logged = line.substr(line.find("** (WebKitWebProcess:"));
  EXPECT_NE(program.errors().find("\n" + logged + "\n"), std::string::npos) << program.errors();
  EXPECT_EQ(program.standard_output().find("WebKitWebProcess"), std::string::npos)
      << program.standard_output();
  EXPECT_TRUE(program.running()) << program.output();
}

// A fatal error still reaches standard error, and the log file, before the abort.
TEST(Program, AFatalErrorIsOnStandardErrorAndInTheLog) {
  Program program({}, {"DISPLAY="});
  ASSERT_TRUE(program.started());
  std::optional<int> status;
  ASSERT_TRUE(test::wait_for([&] { return (status = program.ended()).has_value(); }, 10s))
      << program.output();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
  const std::string said = "error while running Zarvo Backup: cannot open the display";
  EXPECT_NE(program.errors().find(said + "\n"), std::string::npos) << program.errors();
  EXPECT_NE(program.log_file().find("[warning][stderr] " + said), std::string::npos)
      << program.log_file();
}

}  // namespace
}  // namespace zarvo
