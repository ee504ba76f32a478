// The repository operations' fixture: the engine fixture with the fake restic, the repository
// password stored and a configured record.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/repository.h"
#include "config/config.h"
#include "engine/app_handle.h"
#include "engine_fixture.h"

namespace zarvo::test {

using Args = std::vector<std::string>;

// What restic ls prints first when the id names a snapshot.
inline constexpr std::string_view kSnapshotLine = R"({"struct_type":"snapshot","id":"abc"})"
                                                  "\n";

class RepositoryTest : public ::testing::Test, public EngineFixture {
 protected:
  RepositoryTest() : config_(sample_config()), app_(handle()) {
    secrets.put(kAccountRestic, "repo-pw");
  }

  // What the fake restic answers for one subcommand.
  void reply(std::string_view sub, std::string_view out, std::string_view err = "", int code = 0) {
    set_stdout(sub, out);
    set_stderr(sub, err);
    set_exit(sub, std::to_string(code));
  }

  // The arguments of every call so far, after restic's global options.
  std::vector<Args> calls() const {
    std::vector<Args> result;
    for (int n = 0; n < call_count(); ++n) {
      Args args = call_args(n);
      std::size_t i = 0;
      while (i + 1 < args.size() && (args[i] == "-o" || args[i] == "--limit-upload")) i += 2;
      result.emplace_back(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    }
    return result;
  }

  AppConfig config_;
  AppHandle app_;
};

// A listing as the page reads it: its text parsed back into entries.
inline Result<std::vector<NodeEntry>> listed(const AppHandle& app, const AppConfig& config,
                                             std::string_view snapshot_id, std::string_view dir) {
  auto text = list_directory_json(app, config, snapshot_id, dir);
  if (!text) return make_error(text.error());
  std::vector<NodeEntry> list;
  for (const nlohmann::json& j : nlohmann::json::parse(*text)) {
    list.push_back({j.at("name"), j.at("path"), j.at("kind"), j.at("size"), j.at("mtime")});
  }
  return list;
}

}  // namespace zarvo::test
