// An application handle for the command bodies and the dispatcher without a window: the
// engine's fixture (real configuration state and task runtime, configuration home in a
// temporary folder), the real credential store on the test's session bus, a tray and an
// event sink that write into one sequence, and a stand-in shell whose launch-at-login and
// opener services can be told to fail.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "config/secrets.h"
#include "engine_fixture.h"
#include "lib/commands/command.h"
#include "lib/desktop.h"
#include "shell/tray.h"
#include "stand_in_shell.h"

namespace zarvo::test {

// The credential-store service of these tests, apart from the program's own items.
inline constexpr const char* kTestService = "com.zarvo.commands-test";

// Keeps every answer of one call; wait_for_answer for calls answered on a worker.
class RecordingResponder final : public shell::Responder {
 public:
  struct Answer {
    bool ok;
    shell::Json value;                     // the value, or the error text as a JSON string
    std::optional<std::string> text = {};  // an answer given as JSON text, as it came
  };
  void resolve(const shell::Json& value) override { add({true, value}); }
  // Parsed, so that a text that is no JSON fails the test where it is read.
  void resolve_json_text(std::string text) override {
    shell::Json value = shell::Json::parse(text);
    add({true, std::move(value), std::move(text)});
  }
  void reject(const std::string& error) override { add({false, shell::Json(error)}); }

  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // The first answer, once there is one (fails the test after 10 s).
  Answer wait_for_answer();

 private:
  void add(Answer a) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// What the tray showed and which events were sent, in one order: "menu:Pause",
// "menu:Resume", "status://changed {...}". Any thread.
class Sequence {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class SequenceEvents final : public EventSink {
 public:
  explicit SequenceEvents(Sequence& sequence) : sequence_(sequence) {}
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    sequence_.add(std::string(event) + " " + to_compact_json(payload));
    return {};
  }

 private:
  Sequence& sequence_;
};

// Records the label of the pause item each time the menu is set.
class SequenceTray final : public shell::TrayBackend {
 public:
  explicit SequenceTray(Sequence& sequence) : sequence_(sequence) {}
  Result<std::unique_ptr<shell::TrayPlatformIcon>> create(const shell::TrayIconOptions&,
                                                          shell::TrayEventTarget&) override {
    return std::unique_ptr<shell::TrayPlatformIcon>(new Icon(sequence_));
  }

 private:
  class Icon final : public shell::TrayPlatformIcon {
   public:
    explicit Icon(Sequence& sequence) : sequence_(sequence) {}
    Status set_icon(const shell::RgbaImage&) override { return {}; }
    Status set_tooltip(const std::string&) override { return {}; }
    Status set_menu(const shell::TrayMenu& menu) override {
      for (const auto& item : menu.items)
        if (item.id == "pause") sequence_.add("menu:" + item.label);
      return {};
    }

   private:
    Sequence& sequence_;
  };
  Sequence& sequence_;
};

class CommandFixture : public EngineFixture {
 public:
  CommandFixture();
  ~CommandFixture();

  // The record as config.json holds it now; none when the file is missing or unreadable.
  std::optional<AppConfig> saved_config() const;

  Sequence sequence;
  SequenceEvents sequence_events{sequence};
  std::unique_ptr<SecretStore> keyring = make_libsecret_store(kTestService);
  StandInShell shell{tasks};
  shell::TrayService trays{std::make_unique<SequenceTray>(sequence)};
  // The program's tray refresher, so that a refresh through the engine reaches `trays`.
  lib::AppTray app_tray;
  lib::App app;
};

}  // namespace zarvo::test
