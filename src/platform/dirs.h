// The user's directories, by one rule for the whole program.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zarvo::platform {

// HOME when set and not empty, else the password database's entry, else none.
std::optional<std::filesystem::path> home_dir();

// The XDG base directory `variable` when it holds an absolute path, else `under_home` below
// the home directory, else none.
std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view under_home);

}  // namespace zarvo::platform
