// The user's directories, by one rule for the whole program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarvo::platform {

// HOME when set and not empty, else the password database's entry, else none.
std::optional<std::filesystem::path> home_dir();

// The XDG base directory `variable` when it holds an absolute path, else `under_home` below
// the home directory, else none.
std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view under_home);

// A new private folder "<prefix>XXXXXX" (mode 0700) for files of this run of the program.
struct RunDir {
  std::filesystem::path path;
  // Why it is not in XDG_RUNTIME_DIR; empty when it is.
  std::string fallback_reason;
};
// In XDG_RUNTIME_DIR, which the session's end clears, when that is an absolute path in which a
// folder can be made; else in the cache directory (XDG_CACHE_HOME, else ~/.cache), made when
// missing. The error says why neither could be used.
Result<RunDir> make_run_dir(std::string_view prefix);

}  // namespace zarvo::platform
