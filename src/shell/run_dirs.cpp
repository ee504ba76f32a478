// Private folders for the files of one run (tray icons, the compiled content filter).
#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "platform/dirs.h"
#include "shell/shell_private.h"

namespace zarvo::shell::detail {
namespace {

// Every folder made in this run, so remove_run_dirs can delete them all; the vector is a
// function-local static, built on first use and guarded by made_mutex.
std::mutex made_mutex;
std::vector<std::string>& made() {
  static std::vector<std::string> dirs;
  return dirs;
}

// A new folder "<parent>/<prefix>XXXXXX", mode 0700; the error text otherwise.
Result<std::string> make_below(const std::filesystem::path& parent, std::string_view prefix,
                               bool create_parent) {
  // Only the cache parent is created here; the runtime directory must already exist.
  if (create_parent && g_mkdir_with_parents(parent.c_str(), 0700) != 0) {
    return make_error("cannot create " + parent.string() + ": " + os_error_text(errno));
  }
  // g_mkdtemp_full replaces the six X in place, so `path` ends up holding the real name, e.g.
  // "zarvo-filter-" followed by six random characters.
  std::string path = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (g_mkdtemp_full(path.data(), 0700) == nullptr) {
    return make_error("cannot create a folder in " + parent.string() + ": " + os_error_text(errno));
  }
  return path;
}

}  // namespace

Result<std::string> make_run_dir(std::string_view prefix) {
  std::string runtime_error = "XDG_RUNTIME_DIR is not set";
  Result<std::string> dir = make_error(runtime_error);
  // Only an absolute XDG_RUNTIME_DIR is tried; its failure text is kept so that, if the cache
  // fallback fails too, the error names both causes.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    dir = make_below(runtime, prefix, false);
    if (!dir) runtime_error = dir.error();
  }
  // A stale runtime directory (left from an ended session) must not stop the program.
  if (!dir) {
    const auto cache = platform::xdg_dir("XDG_CACHE_HOME", ".cache");
    if (!cache) return make_error(runtime_error + "; no cache directory either");
    dir = make_below(*cache, prefix, true);
    if (!dir) return make_error(runtime_error + "; " + dir.error());
    log::lib()->warn("runtime directory unusable ({}); run files go to {}", runtime_error, *dir);
  }
  std::lock_guard lock(made_mutex);
  made().push_back(*dir);
  return dir;
}

void remove_run_dirs() {
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(made_mutex);
    // The list is swapped out under the lock and deleted outside it, so slow removals don't hold
    // the mutex; a failed removal is logged and the others still go.
    dirs.swap(made());
  }
  for (const std::string& dir : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) log::lib()->warn("cannot remove {}: {}", dir, ec.message());
  }
}

}  // namespace zarvo::shell::detail
