#include "command_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "common/json_text.h"

namespace zarvo::test {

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
  // A regular file where the directory should be makes every later attempt to create or write
  // beneath it fail.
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

std::string reply_text(const lib::commands::TextReply& reply) {
  if (!reply) return "error: " + reply.error();
  return reply->text;
}

lib::commands::Reply parsed(const lib::commands::TextReply& reply) {
  if (!reply) return make_error(reply.error());
  return shell::Json::parse(reply->text);
}

}  // namespace zarvo::test
