/*
 * Reads and writes the records of restores under way and clears those that a killed restore left
 * behind. A record line is a kind letter and a path ended by a NUL; a mode line also holds the
 * octal mode and a space before the path. Writers hold the records folder's lock shared and the
 * cleaner holds it exclusively. Each record also carries its own flock, so the cleaner skips any
 * record a live restore still holds.
 */
#include "backup/restore_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include "backup/restore_staging.h"
#include "common/app_identity.h"
#include "common/log.h"
#include "platform/dirs.h"

namespace zarvo::restore_records {

namespace fs = std::filesystem;
using restore_files::errno_text;
using restore_files::Fd;

// The kinds of record line: a staging folder, or a folder of the destination whose mode was
// widened for the placement, with the mode before.
constexpr char kFolderLine = 'F';
constexpr char kModeLine = 'M';

// Opens the lock file, creating it if needed, and blocks in flock with `how`, retrying after
// EINTR. The lock lasts as long as the returned Fd. O_NOFOLLOW refuses a link put in the lock
// file's place.
Result<std::unique_ptr<Fd>> lock_records(const fs::path& dir, int how) {
  auto fd = std::make_unique<Fd>(
      ::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd->get() < 0) return make_error(errno_text(errno));
  while (::flock(fd->get(), how) != 0) {
    if (errno != EINTR) return make_error(errno_text(errno));
  }
  return fd;
}

std::string random_name() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  // Two 32-bit draws are combined into one 64-bit seed.
  std::mt19937_64 gen((static_cast<std::uint64_t>(device()) << 32) ^ device());
  // sizeof counts the string's NUL, so the range is 0 to 35 and covers only the 36 digits and
  // letters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kDigits) - 2);
  std::string name(kStagingPrefix);
  for (int i = 0; i < 16; ++i) name += kDigits[pick(gen)];
  return name;
}

namespace {

bool is_staging_name(const fs::path& path) {
  // rfind from position 0 can match only at the start, so this is a prefix test on the last path
  // component.
  return path.filename().native().rfind(kStagingPrefix, 0) == 0;
}

// What a record holds. A record cut short by a crash names no more than its complete lines, and
// each folder was written down before it was made. Records of an earlier version hold one
// staging folder ended by "\n".
struct RecordLines {
  std::vector<fs::path> folders;
  std::vector<std::pair<fs::path, mode_t>> modes;
};

// Text with no NUL at all is an earlier version's record. It counts only when it ends in "\n", so
// a cut-short path is never used.
RecordLines read_record(const std::string& text) {
  RecordLines lines;
  // Only absolute paths whose last component has the staging prefix are kept. Any other name in a
  // record is never removed.
  auto ours = [](const fs::path& folder) {
    return folder.is_absolute() && is_staging_name(folder);
  };
  if (text.find('\0') == std::string::npos) {
    if (!text.empty() && text.back() == '\n') {
      const fs::path folder(text.substr(0, text.size() - 1));
      if (ours(folder)) lines.folders.push_back(folder);
    }
    return lines;
  }
  std::size_t start = 0;
  // Only parts ended by a NUL are read, so a trailing part that a crash cut short is dropped.
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.size() < 2) continue;
    if (line.front() == kFolderLine) {
      const fs::path folder(line.substr(1));
      if (ours(folder)) lines.folders.push_back(folder);
    } else if (line.front() == kModeLine) {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      // For "M755 /a/b" the mode text is "755" and the folder is "/a/b".
      const std::string mode(line.substr(1, space - 1));
      char* rest = nullptr;
      const unsigned long value = std::strtoul(mode.c_str(), &rest, 8);
      const fs::path folder(line.substr(space + 1));
      // strtoul has to use up the whole mode text. The value is then masked to permission bits, so
      // "M1777 /t" gives 01777.
      if (rest && *rest == '\0' && folder.is_absolute())
        lines.modes.emplace_back(folder, static_cast<mode_t>(value & 07777));
    }
  }
  return lines;
}

}  // namespace

std::string folder_line(const fs::path& folder) {
  std::string line(1, kFolderLine);
  line += folder.native();
  line += '\0';
  return line;
}

std::string mode_line(const fs::path& folder, mode_t mode_before) {
  char mode[16];
  // The trailing space separates the mode from the path. At most four octal digits after masking
  // fit the 16 bytes.
  std::snprintf(mode, sizeof mode, "%o ", static_cast<unsigned>(mode_before & 07777));
  std::string line(1, kModeLine);
  line += mode;
  line += folder.native();
  line += '\0';
  return line;
}

}  // namespace zarvo::restore_records

namespace zarvo {

using namespace restore_records;
using restore_files::read_all;
using restore_files::remove_tree;

fs::path restore_records_dir() {
  return platform::xdg_dir("XDG_STATE_HOME", ".local/state").value_or(".") /
         std::string(kAppIdentifier) / "restores";
}

void clear_abandoned_restores() {
  const fs::path records = restore_records_dir();
  std::error_code ec;
  // A missing records folder means no restore was ever recorded.
  if (!fs::is_directory(records, ec)) return;
  // This waits for any prepare that holds the lock shared, so no record is read half-written.
  auto exclusive = lock_records(records, LOCK_EX);
  if (!exclusive) {
    log::lib()->warn("restore: could not look for interrupted restores: {}", exclusive.error());
    return;
  }
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path record = it->path();
    if (record.filename() == kLockName) continue;
    Fd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) continue;
    // A live restore holds its record's lock until it has cleared up.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    const RecordLines lines = read_record(read_all(fd.get()));
    bool kept = false;
    for (const fs::path& folder : lines.folders) {
      std::error_code remove_ec;
      // symlink_status keeps a link with a staging name from being followed. A folder already gone
      // is not counted as kept.
      if (!fs::is_directory(fs::symlink_status(folder, remove_ec))) continue;
      if (!remove_tree(folder, remove_ec)) {
        log::lib()->warn(
            "restore: could not remove the staging folder {} of an interrupted restore: {}",
            folder.string(), remove_ec.message());
        kept = true;  // to try again at the next start
        continue;
      }
      log::lib()->info("restore: removed the staging folder {} of an interrupted restore",
                       folder.string());
    }
    // Modes are given back even when a folder stayed, and chmod failures are ignored.
    for (const auto& [folder, mode] : lines.modes) (void)::chmod(folder.c_str(), mode);
    // The record's lock drops when `fd` closes at the end of this iteration.
    if (!kept) ::unlink(record.c_str());
  }
}

}  // namespace zarvo
