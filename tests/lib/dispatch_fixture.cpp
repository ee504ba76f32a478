#include "dispatch_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <sstream>
#include "test_support.h"

namespace zarvo::test {

RecordingResponder::Answer RecordingResponder::wait_for_answer() {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, test::scaled(std::chrono::seconds(10)),
                         [&] { return !answers_.empty(); })) {
    ADD_FAILURE() << "the call was not answered";
    return {false, shell::Json("no answer")};
  }
  return answers_.front();
}

CommandFixture::CommandFixture() {
  app.shell = &shell;
  app.trays = &trays;
  app.engine = handle();
  app.engine.events = &sequence_events;
  app.engine.secrets = keyring.get();
  app.engine.tray = &app_tray;
  app_tray.app = app;
  for (const std::string_view account : {kAccountSftp, kAccountRestic})
    (void)write_secret(*keyring, account, "");

  shell::TrayIconOptions options;
  options.id = std::string(lib::kTrayId);
  options.icon = shell::RgbaImage{1, 1, {0, 0, 0, 255}};
  options.menu = *lib::build_tray_menu(app, false);
  EXPECT_TRUE(trays.create(std::move(options)).ok());
  sequence.clear();
}

CommandFixture::~CommandFixture() {
  for (const std::string_view account : {kAccountSftp, kAccountRestic})
    (void)write_secret(*keyring, account, "");
}

std::optional<AppConfig> CommandFixture::saved_config() const {
  std::ifstream in(config_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_config(text.str());
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace zarvo::test
