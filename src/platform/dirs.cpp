/*
 * Finds the user's home and XDG directories and makes a private folder for one run. home_dir
 * prefers HOME and falls back to the password database; xdg_dir uses it when the XDG variable is
 * not absolute; make_run_dir tries XDG_RUNTIME_DIR, then the cache directory, keeping the first
 * failure's text as the reason.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/text.h"

namespace zarvo::platform {

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit, so 16384 bytes is the starting buffer in that case.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means the buffer is too small, so it doubles and retries; any other error or a missing
  // entry leaves found null.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view under_home) {
  // Relative values are ignored, as the XDG rule requires, and fall back to the folder below home.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::filesystem::path(value);
  if (const auto home = home_dir()) return *home / under_home;
  return std::nullopt;
}

namespace {

// A new folder "<parent>/<prefix>XXXXXX"; mkdtemp makes it with mode 0700.
Result<std::filesystem::path> make_below(const std::filesystem::path& parent,
                                         std::string_view prefix) {
  std::string path = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable string buffer.
  if (mkdtemp(path.data()) == nullptr)
    return make_error("cannot create a folder in " + parent.string() + ": " + os_error_text(errno));
  return std::filesystem::path(path);
}

}  // namespace

Result<RunDir> make_run_dir(std::string_view prefix) {
  std::string runtime_error = "XDG_RUNTIME_DIR is not set";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    Result<std::filesystem::path> dir = make_below(runtime, prefix);
    if (dir) return RunDir{std::move(*dir), {}};
    // This text becomes the fallback reason on success, or prefixes the final error.
    runtime_error = dir.error();
  }
  // A stale runtime directory (left from an ended session) must not stop the program.
  const std::optional<std::filesystem::path> cache = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!cache) return make_error(runtime_error + "; no cache directory either");
  std::error_code ec;
  std::filesystem::create_directories(*cache, ec);
  if (ec)
    return make_error(runtime_error + "; cannot create " + cache->string() + ": " + ec.message());
  Result<std::filesystem::path> dir = make_below(*cache, prefix);
  if (!dir) return make_error(runtime_error + "; " + dir.error());
  return RunDir{std::move(*dir), std::move(runtime_error)};
}

}  // namespace zarvo::platform
