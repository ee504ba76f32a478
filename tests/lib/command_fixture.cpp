#include "command_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "common/json_text.h"

namespace zarvo::test {

void PlayedDialogs::pick_folder(std::string title,
                                std::function<void(std::optional<std::string>)> done) {
  std::lock_guard lock(mutex_);
  titles_.push_back(std::move(title));
  pending_.push_back(std::move(done));
  changed_.notify_all();
}

bool PlayedDialogs::wait_for_choosers(std::size_t n) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return titles_.size() >= n; });
}

std::vector<std::string> PlayedDialogs::titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

std::function<void(std::optional<std::string>)> PlayedDialogs::take_oldest() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) std::abort();  // the test answers a chooser that was never asked for
  auto done = std::move(pending_.front());
  pending_.erase(pending_.begin());
  return done;
}

void PlayedDialogs::answer(std::optional<std::string> path) { take_oldest()(std::move(path)); }

void PlayedDialogs::drop() { take_oldest() = nullptr; }

Status CountingAutostart::enable() {
  ++enables_;
  if (failure) return make_error(*failure);
  return {};
}

lib::App CommandFixture::app() {
  lib::App a;
  a.shell = &shell;
  a.engine = handle();
  return a;
}

void CommandFixture::use_real_restic() {
  remove_restic();
  const char* restic = std::getenv("ZARVO_RESTIC_SOURCE");
  std::filesystem::create_symlink(restic ? restic : "/usr/bin/restic", scenario() / "restic");
}

void CommandFixture::break_config_dir() {
  const std::filesystem::path home = scenario() / "config-home";
  std::filesystem::remove_all(home);
  write_file(home, "a file where the configuration directory should be\n");
}

std::vector<std::vector<std::string>> CommandFixture::subcommands() const {
  std::vector<std::vector<std::string>> out;
  for (int n = 0; n < call_count(); ++n) {
    std::vector<std::string> args = call_args(n);
    std::size_t i = 0;
    while (i < args.size() && (args[i] == "-o" || args[i] == "--limit-upload")) i += 2;
    out.emplace_back(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
  return out;
}

std::optional<AppConfig> CommandFixture::saved_config() const {
  auto parsed =
      parse_config(read_file(scenario() / "config-home" / "zarvo-backup" / "config.json"));
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string reply_text(const lib::commands::Reply& reply) {
  if (!reply) return "error: " + reply.error();
  return to_compact_json(*reply);
}

}  // namespace zarvo::test
