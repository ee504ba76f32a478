// The application manifest: the constant settings the shell is built with (identity, the one
// window, the capability of its page, the page files, the window icon) and the package
// description that travels with them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"
#include "status/status.h"

namespace zarvo::lib {

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string_view pre_release;  // text after "-", empty when none
  std::string_view build;        // text after "+", empty when none
};

// A semantic version (MAJOR.MINOR.PATCH with optional -pre and +build parts, no leading
// zeros); none when the text is not one.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageDescription {
  std::string_view name;
  std::string_view version;
  std::vector<std::string_view> authors;
  std::string_view description;
  std::string_view package_name;
};

const PackageDescription& package_description();

// What the page of `main` may call of the shell's own operations, and nothing else.
shell::Capability main_capability();

// The embedded page files, ordered by key.
const std::vector<shell::EmbeddedFile>& page_files();
// The window icon: icons/32x32.png decoded at build time (32 x 32 RGBA).
shell::RgbaImage window_icon();
// The embedded tray PNG of a colour.
std::string_view tray_png(TrayColor colour);

struct Settings {
  shell::AppSettings app;
  PackageDescription package;
};

// The settings record; fails only when the version is not a semantic version.
Result<Settings> build_settings(const std::vector<shell::EmbeddedFile>& files);

}  // namespace zarvo::lib
