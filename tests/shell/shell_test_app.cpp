// A real shell application with a small page and a few test commands, driven by WebDriver
// from shell_driver_test.py.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "embedded/test_page_files.h"
#include "shell/shell.h"

namespace {

using zarvo::shell::Application;
using zarvo::shell::CommandCall;
using json = zarvo::shell::Json;

struct Recorder {
  std::mutex mutex;
  json seen = json::array();  // payloads of "page://ping" heard natively
  // Calls of "hold", answered by "release" with {tag, filler of `size` characters}. Main
  // thread only.
  std::vector<std::pair<json, std::shared_ptr<zarvo::shell::Responder>>> held;
};

// A listing of `count` entries, the shape and size of the program's list_dir answers.
json entries(std::int64_t count) {
  json list = json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string name = "Entry_" + std::to_string(i) + ".txt";
    list.push_back({{"name", name},
                    {"path", "/home/ana/wide/" + name},
                    {"kind", "file"},
                    {"size", i},
                    {"mtime", "2024-03-01T10:00:00.123456789+01:00"}});
  }
  return list;
}

// Main thread: the test commands.
bool handle(Application& app, Recorder& recorder, CommandCall&& call) {
  const std::string& command = call.command;
  auto responder = call.responder;
  if (command == "echo") {
    responder->resolve({{"args", call.args}, {"window", call.window_label}});
  } else if (command == "fail") {
    responder->reject("failed on purpose: \"quoted\" </script>");
  } else if (command == "twice") {
    responder->resolve(1);
    responder->resolve(2);
    responder->reject("too late");
  } else if (command == "drop") {
    // Taken and dropped without an answer.
  } else if (command == "bad_utf8") {
    responder->resolve(
        std::string("a\xff"
                    "b"));
  } else if (command == "async_echo") {
    // Worker thread: answers off the main thread.
    app.tasks().spawn([args = call.args, responder] { responder->resolve(args); });
  } else if (command == "emit_native") {
    // Worker thread: emits, then answers; the event reaches the page first.
    app.tasks().spawn([&app, args = call.args, responder] {
      const auto status = app.emit(args.value("event", ""), args.value("payload", json()));
      if (status) {
        responder->resolve(nullptr);
      } else {
        responder->reject(status.error());
      }
    });
  } else if (command == "entries") {
    // Worker thread: builds and answers a large listing as its text, as list_dir does.
    app.tasks().spawn([count = call.args.value("count", std::int64_t{0}), responder] {
      responder->resolve_json_text(entries(count).dump());
    });
  } else if (command == "repeat") {
    const std::string unit = call.args.value("text", "");
    std::string text;
    for (auto n = call.args.value("count", std::size_t{0}); n > 0; --n) text += unit;
    responder->resolve(text);
  } else if (command == "long_error") {
    responder->reject(std::string(call.args.value("size", std::size_t{0}), 'e') + " end");
  } else if (command == "hold") {
    recorder.held.emplace_back(call.args, responder);
  } else if (command == "release") {
    for (auto& [args, held] : recorder.held) {
      held->resolve({{"tag", args.value("tag", "")},
                     {"filler", std::string(args.value("size", std::size_t{0}), 'f')}});
    }
    recorder.held.clear();
    responder->resolve(nullptr);
  } else if (command == "native_seen") {
    std::lock_guard lock(recorder.mutex);
    responder->resolve(recorder.seen);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The test reads the shell's log from the file under $XDG_STATE_HOME.
  if (!zarvo::shell::attach_log_file("com.zarvo.shelltest", "shell-test")) return 1;
  zarvo::log::lib()->flush_on(spdlog::level::info);
  zarvo::shell::ShellOptions options;
  options.arguments.assign(argv, argv + argc);
  options.autostart_name = "Zarvo Shell Test";
  auto app = zarvo::shell::make_application(std::move(options));

  Recorder recorder;
  app->set_command_handler(
      [&](CommandCall&& call) { return handle(*app, recorder, std::move(call)); });
  app->set_setup_hook([&recorder](Application& a) -> zarvo::Status {
    // Main thread.
    a.listen("page://ping", [&recorder](const json& payload) {
      std::lock_guard lock(recorder.mutex);
      recorder.seen.push_back(payload);
    });
    return {};
  });

  zarvo::shell::AppSettings settings;
  settings.product_name = "Zarvo Shell Test";
  settings.version = "1.2.3";
  settings.identifier = "com.zarvo.shelltest";
  zarvo::shell::WindowSettings window;
  window.label = "main";
  window.page = "index.html";
  window.title = "Shell Test";
  window.width = 640;
  window.height = 480;
  window.min_width = 400;
  window.min_height = 300;
  window.background = {15, 17, 23, 255};
  settings.windows.push_back(window);
  // A 2 x 2 icon: red, green, blue, white.
  settings.window_icon = zarvo::shell::RgbaImage{
      2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}};
  for (const char* op : {"app.name", "app.version", "event.listen", "event.unlisten", "event.emit",
                         "window.show", "window.hide", "window.is_visible", "window.inner_size",
                         "window.title", "window.set_focus"}) {
    settings.capability[op] = {"main"};
  }
  // Granted to other windows only: refused for "main".
  settings.capability["window.center"] = {"settings*"};
  settings.files = zarvo::shell::embedded::test_page_files();

  auto result = app->run(std::move(settings));
  if (!result) {
    std::fprintf(stderr, "shell_test_app: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
