// The shell's services through the real desktop pieces: the autostart entry on disk, the log
// file with the libraries' messages, and the native dialogs of a running application under
// Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "common/log.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "shell/shell_private.h"
#include "test_support.h"

namespace zarvo::shell {
namespace {

std::unique_ptr<Application> make_app() {
  ShellOptions options;
  options.arguments = {"services_test"};
  options.autostart_name = "Zarvo Backup";
  options.autostart_arguments = {"--minimized"};
  options.autostart_comment = "Back up\nfolders";
  options.autostart_icon = "com.zarvo.backup";
  return make_application(std::move(options));
}

TEST(Autostart, EnableWritesAnEntryThatStartsThisProgramMinimized) {
  test::TempDir dir;
  test::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
  auto app = make_app();
  Autostart& autostart = app->autostart();
  const auto entry = dir / "autostart/Zarvo Backup.desktop";

  ASSERT_TRUE(autostart.is_enabled().ok());
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled());
  const std::string text = test::read_file(entry);
  const auto program = platform::current_executable();
  ASSERT_TRUE(program.ok());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Zarvo Backup\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nComment=Back up\\nfolders\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.zarvo.backup\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("\nExec=" + detail::desktop_exec_argument(program->string()) + " --minimized\n"),
      std::string::npos)
      << text;

  ASSERT_TRUE(autostart.enable().ok());  // twice: still one entry
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(*autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().ok());  // already off
}

TEST(Autostart, UnwritableDirectoryIsAnError) {
  test::TempDir dir;
  test::write_file(dir / "autostart", "a file where the directory should be");
  test::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
  auto app = make_app();
  const Status status = app->autostart().enable();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("cannot"), std::string::npos) << status.error();
}

TEST(LogFile, RecordsReachTheFileInTheStateDirectory) {
  test::TempDir dir;
  test::ScopedEnv state_home("XDG_STATE_HOME", dir.path().c_str());
  ASSERT_TRUE(attach_log_file("com.zarvo.test", "zarvo-backup").ok());
  log::config()->warn("config parse failed ({}); using defaults", "marker-1234");
  log::config()->flush();
  const std::string text = test::read_file(dir / "com.zarvo.test/logs/zarvo-backup.log");
  EXPECT_NE(text.find("config parse failed (marker-1234); using defaults"), std::string::npos)
      << text;
  EXPECT_FALSE(attach_log_file("com.zarvo.test", "../escape").ok());
}

// Messages logged through GLib, by any library, reach the log service with their level and
// their domain as target; what GLib would drop (debug output nobody asked for) stays dropped.
TEST(LibraryMessages, ReachTheLogWithTheirLevelAndDomain) {
  route_library_messages_to_log();
  route_library_messages_to_log();  // GLib aborts on a second writer; this must not set one
  test::ScopedEnv debug("G_MESSAGES_DEBUG", nullptr);
  test::LogCapture capture;
  struct Case {
    const char* domain;
    GLogLevelFlags level;
    const char* text;
    const char* logged_level;  // none: dropped
    const char* target;
  };
  const Case cases[] = {
      {"Zarvo-Test", G_LOG_LEVEL_CRITICAL, "critical marker", "error", "Zarvo-Test"},
      {"Zarvo-Test", G_LOG_LEVEL_WARNING, "warning marker", "warning", "Zarvo-Test"},
      {"Zarvo-Test", G_LOG_LEVEL_MESSAGE, "message marker", "info", "Zarvo-Test"},
      {"Zarvo-Test", G_LOG_LEVEL_INFO, "info marker", nullptr, nullptr},
      {"Zarvo-Test", G_LOG_LEVEL_DEBUG, "debug marker", nullptr, nullptr},
      {nullptr, G_LOG_LEVEL_WARNING, "marker without a domain", "warning", "glib"},
  };
  for (const Case& c : cases) g_log(c.domain, c.level, "%s {} %%s", c.text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = std::string(c.text) + " {} %s";  // as given, not formatted again
    if (c.logged_level != nullptr) {
      EXPECT_TRUE(capture.contains(c.logged_level, c.target, text));
    } else {
      for (const auto& record : capture.records()) EXPECT_NE(record.text, text);
    }
  }

  // With G_MESSAGES_DEBUG naming the domain, its info and debug messages are kept.
  test::ScopedEnv asked("G_MESSAGES_DEBUG", "Zarvo-Test");
  g_log("Zarvo-Test", G_LOG_LEVEL_DEBUG, "asked-for debug");
  EXPECT_TRUE(capture.contains("debug", "Zarvo-Test", "asked-for debug"));
}

// The open dialog among the toplevels, of the given type.
GtkWindow* find_dialog(GType type) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_WINDOW(l->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Runs an application with no window; `start` opens a dialog in the setup hook, `answer`
// answers it once it is on screen, and the dialog's callback ends the loop.
void run_dialog(const std::function<void(Application&)>& start, GType type,
                const std::function<void(GtkWindow*)>& answer) {
  auto app = make_app();
  app->set_setup_hook([&](Application& a) -> Status {
    start(a);
    a.run_on_main([&a, type, answer] {
      // Main thread.
      GtkWindow* dialog = find_dialog(type);
      if (dialog == nullptr) {
        ADD_FAILURE() << "no dialog on screen";
        a.exit(1);
        return;
      }
      answer(dialog);
    });
    return {};
  });
  const auto code = app->run(AppSettings{});
  ASSERT_TRUE(code.ok()) << code.error();
}

TEST(Dialogs, ConfirmAnswersTrueOnlyForOk) {
  for (const auto& [response, expected] : {std::pair{GTK_RESPONSE_OK, true},
                                           {GTK_RESPONSE_CANCEL, false},
                                           {GTK_RESPONSE_DELETE_EVENT, false}}) {
    std::optional<bool> answer;
    int calls = 0;
    run_dialog(
        [&](Application& app) {
          app.dialogs().confirm("Reset", "Reset %s %n? <b>really</b>", [&, &a = app](bool ok) {
            answer = ok;
            ++calls;
            a.exit(0);
          });
        },
        GTK_TYPE_MESSAGE_DIALOG,
        [response = response](GtkWindow* dialog) {
          EXPECT_STREQ(gtk_window_get_title(dialog), "Reset");
          gchar* text = nullptr;
          g_object_get(dialog, "text", &text, nullptr);
          EXPECT_STREQ(text, "Reset %s %n? <b>really</b>");  // shown as given, not formatted
          g_free(text);
          gtk_dialog_response(GTK_DIALOG(dialog), response);
        });
    EXPECT_EQ(answer, expected) << response;
    EXPECT_EQ(calls, 1);
  }
}

TEST(Dialogs, MessageCallsBackWhenClosed) {
  int calls = 0;
  run_dialog(
      [&](Application& app) {
        app.dialogs().message("Note", "Done.", [&, &a = app] {
          ++calls;
          a.exit(0);
        });
      },
      GTK_TYPE_MESSAGE_DIALOG,
      [](GtkWindow* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK); });
  EXPECT_EQ(calls, 1);
}

TEST(Dialogs, FolderChooserGivesThePathOrNone) {
  test::TempDir dir;
  const std::string folder = (dir / "pick me").string();
  std::filesystem::create_directory(folder);
  for (const bool accept : {true, false}) {
    std::optional<std::optional<std::string>> answer;
    run_dialog(
        [&](Application& app) {
          app.dialogs().pick_folder("Select a folder to back up",
                                    [&, &a = app](std::optional<std::string> path) {
                                      answer = std::move(path);
                                      a.exit(0);
                                    });
        },
        GTK_TYPE_FILE_CHOOSER_DIALOG,
        [&](GtkWindow* dialog) {
          EXPECT_STREQ(gtk_window_get_title(dialog), "Select a folder to back up");
          // The chooser loads folders in the background: wait until it shows the choice.
          gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
          const auto chosen = [dialog, &folder] {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            const bool same = name != nullptr && folder == name;
            g_free(name);
            return same;
          };
          EXPECT_TRUE(test::wait_for([&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return chosen();
          }));
          gtk_dialog_response(GTK_DIALOG(dialog),
                              accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, accept ? std::optional<std::string>(folder) : std::nullopt);
  }
}

TEST(Dialogs, DialogStillOpenWhenTheLoopEndsIsAnsweredAsCancelled) {
  std::vector<bool> answers;
  {
    auto app = make_app();
    app->set_setup_hook([&](Application& a) -> Status {
      a.dialogs().confirm("Q", "Still there?", [&](bool ok) { answers.push_back(ok); });
      a.exit(3);
      return {};
    });
    const auto code = app->run(AppSettings{});
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 3);
  }
  EXPECT_EQ(answers, std::vector<bool>{false});
}

// The page's window.close() is a close request: a handler that keeps the window keeps it.
TEST(Application, PageCloseOfAKeptWindowOnlyHidesIt) {
  auto app = make_app();
  app->add_window_event_handler([](Window& window, WindowEvent& event) {
    if (event.kind == WindowEventKind::kCloseRequested) {
      event.prevent_default = true;
      (void)window.hide();
    }
  });
  app->set_setup_hook([](Application& a) -> Status {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(l->data));
      // Main thread: the page has loaded; it closes its own window.
      g_signal_connect(view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         webkit_web_view_evaluate_javascript(view, "window.close()", -1, nullptr,
                                                             nullptr, nullptr, nullptr, nullptr);
                       }),
                       nullptr);
      // Main thread: hidden; a destroyed window would have dropped out of the shell first.
      g_signal_connect(l->data, "hide", G_CALLBACK(+[](GtkWidget*, gpointer app) {
                         static_cast<Application*>(app)->run_on_main([app] {
                           auto* a = static_cast<Application*>(app);
                           Window* main = a->window("main");
                           a->exit(main != nullptr && !main->is_visible() ? 7 : 1);
                         });
                       }),
                       &a);
    }
    g_list_free(toplevels);
    return {};
  });
  AppSettings settings;
  WindowSettings window;
  window.label = "main";
  window.page = "index.html";
  settings.windows.push_back(window);
  const auto code = app->run(std::move(settings));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 7);
}

// Only exit() ends the loop: a window that goes away, the last one too, leaves it running. Its
// view goes with it, and nothing is left connected to the view to complain afterwards.
TEST(Application, RunsOnWhenItsLastWindowIsGone) {
  route_library_messages_to_log();
  test::LogCapture capture;
  auto app = make_app();
  app->set_setup_hook([](Application& a) -> Status {
    Window* window = a.window("main");
    if (window == nullptr) return make_error("no window main");
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      // Main thread: the window is gone; the shell drops it before this post runs.
      g_signal_connect(l->data, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer app) {
                         static_cast<Application*>(app)->run_on_main([app] {
                           auto* a = static_cast<Application*>(app);
                           a->exit(a->window("main") == nullptr ? 7 : 1);
                         });
                       }),
                       &a);
      gtk_window_close(GTK_WINDOW(l->data));
    }
    g_list_free(toplevels);
    return {};
  });
  AppSettings settings;
  WindowSettings window;
  window.label = "main";
  window.page = "index.html";
  settings.windows.push_back(window);
  const auto code = app->run(std::move(settings));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 7);
  for (const auto& record : capture.records()) {
    EXPECT_TRUE(record.level != "error" && record.level != "critical")
        << record.target << ": " << record.text;
  }
}

}  // namespace
}  // namespace zarvo::shell
