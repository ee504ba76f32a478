// The real program, assembled by the same run_app, with two probes on the main thread: the
// time each bench call (one whose arguments hold a member "bench", which the dispatcher
// ignores) spends in the command handler (the dispatcher and, for a main command, its body),
// and the longest stall of the main loop, seen by a 1 ms timer. After every window of bench
// calls (ZARVO_BENCH_WINDOW, default 10,000) it appends one line to the file named by
// ZARVO_BENCH_STATS:
//   calls=N handler_us_min=.. handler_us_median=.. handler_us_max=.. loop_stall_us_max=..
// and starts a new window. The stall covers the time since the line before (from the first
// bench call on), so with a window of 1 a line shows the longest stall since the call before. Needs
// the test-automation build to be driven through WebDriver.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/startup.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t window_size() {
  const char* text = std::getenv("ZARVO_BENCH_WINDOW");
  const long value = text != nullptr ? std::atol(text) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : 10'000;
}

// Main thread only: the handler and the timer both run there.
struct Probe {
  const std::size_t window = window_size();
  std::vector<double> handler_us;
  bool started = false;
  double stall_us_max = 0;
  Clock::time_point last_tick = Clock::now();

  void tick() {
    const Clock::time_point now = Clock::now();
    const double gap = std::chrono::duration<double, std::micro>(now - last_tick).count() - 1000;
    last_tick = now;
    if (started) stall_us_max = std::max(stall_us_max, gap);
  }

  void record(double us) {
    started = true;
    handler_us.push_back(us);
    if (handler_us.size() < window) return;
    std::vector<double> sorted = handler_us;
    std::sort(sorted.begin(), sorted.end());
    if (const char* path = std::getenv("ZARVO_BENCH_STATS")) {
      if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f,
                     "calls=%zu handler_us_min=%.1f handler_us_median=%.1f handler_us_max=%.1f "
                     "loop_stall_us_max=%.1f\n",
                     sorted.size(), sorted.front(), sorted[sorted.size() / 2], sorted.back(),
                     stall_us_max);
        std::fclose(f);
      }
    }
    handler_us.clear();
    stall_us_max = 0;
  }
};

// The real application with the command handler wrapped in the probe; everything else is
// handed through.
class TimedApplication final : public zarvo::shell::Application {
 public:
  TimedApplication(std::unique_ptr<zarvo::shell::Application> real, Probe& probe)
      : real_(std::move(real)), probe_(probe) {}

  void set_command_handler(zarvo::shell::CommandHandler handler) override {
    // Main thread: the shell delivers the page's calls.
    real_->set_command_handler(
        [this, handler = std::move(handler)](zarvo::shell::CommandCall&& call) {
          const Clock::time_point start = Clock::now();
          const bool taken = handler(std::move(call));
          probe_.record(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          return taken;
        });
  }
  void add_window_event_handler(zarvo::shell::WindowEventHandler h) override {
    real_->add_window_event_handler(std::move(h));
  }
  void set_setup_hook(zarvo::shell::SetupHook hook) override {
    real_->set_setup_hook(std::move(hook));
  }
  zarvo::Result<zarvo::shell::InstanceRole> claim_instance(const std::string& identifier,
                                                           bool show_running) override {
    return real_->claim_instance(identifier, show_running);
  }
  void set_activate_handler(std::function<void()> handler) override {
    real_->set_activate_handler(std::move(handler));
  }
  zarvo::Result<int> run(zarvo::shell::AppSettings settings) override {
    return real_->run(std::move(settings));
  }
  zarvo::shell::Window* window(std::string_view label) override { return real_->window(label); }
  zarvo::Status emit(std::string_view event, const zarvo::shell::Json& payload) override {
    return real_->emit(event, payload);
  }
  ListenerId listen(std::string event,
                    std::function<void(const zarvo::shell::Json&)> handler) override {
    return real_->listen(std::move(event), std::move(handler));
  }
  void unlisten(ListenerId id) override { real_->unlisten(id); }
  void exit(int code) override { real_->exit(code); }
  void run_on_main(std::function<void()> fn) override { real_->run_on_main(std::move(fn)); }
  zarvo::platform::TaskRuntime& tasks() override { return real_->tasks(); }
  zarvo::shell::Dialogs& dialogs() override { return real_->dialogs(); }
  zarvo::shell::Autostart& autostart() override { return real_->autostart(); }
  zarvo::Status open_path(const std::string& path) override { return real_->open_path(path); }
  const std::vector<std::string>& arguments() const override { return real_->arguments(); }

 private:
  std::unique_ptr<zarvo::shell::Application> real_;
  Probe& probe_;
};

}  // namespace

int main(int argc, char** argv) {
  zarvo::shell::ShellOptions options;
  options.arguments.assign(argv, argv + argc);
  options.autostart_arguments = {"--minimized"};
  options.autostart_name = "Zarvo Backup";
  auto* probe = new Probe;
  auto* app = new TimedApplication(zarvo::shell::make_application(std::move(options)), *probe);
  // Main thread: the 1 ms timer that sees how long the loop was kept from running it.
  g_timeout_add_full(
      G_PRIORITY_HIGH, 1,
      [](gpointer p) -> gboolean {
        static_cast<Probe*>(p)->tick();
        return G_SOURCE_CONTINUE;
      },
      probe, nullptr);
  // With ZARVO_BENCH_PROGRESS_HZ set, "backup://progress" events at that rate, through the
  // shell's own emit, as a backup sends them. Main thread.
  if (const char* hz = std::getenv("ZARVO_BENCH_PROGRESS_HZ"); hz != nullptr && std::atoi(hz) > 0) {
    struct Sender {
      zarvo::shell::Application* app;
      Clock::time_point start = Clock::now();
      long sent = 0;
      int hz;
    };
    g_timeout_add(
        1000 / static_cast<guint>(std::atoi(hz)),
        [](gpointer p) -> gboolean {
          auto* s = static_cast<Sender*>(p);
          // Catch up on late ticks so that the rate holds.
          const long due = static_cast<long>(
              std::chrono::duration<double>(Clock::now() - s->start).count() * s->hz);
          for (; s->sent <= due; ++s->sent) {
            const long n = s->sent;
            (void)s->app->emit("backup://progress",
                               {{"phase", "uploading"},
                                {"percent", (n % 1000) / 10.0},
                                {"files_done", n},
                                {"total_files", 100000},
                                {"bytes_done", n * 4096},
                                {"total_bytes", 409600000},
                                {"current", "/home/ana/file-" + std::to_string(n) + ".txt"},
                                {"message", nullptr}});
          }
          return G_SOURCE_CONTINUE;
        },
        new Sender{app, Clock::now(), 0, std::atoi(hz)});
  }
  auto code = zarvo::lib::run_app(*app, zarvo::shell::make_system_tray_backend());
  if (!code.ok()) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    std::_Exit(1);
  }
  std::fflush(nullptr);
  std::_Exit(*code);
}
