// Restores that never leave a damaged file behind. restic writes into a hidden staging folder on
// the destination's file system; only once it has ended is each entry renamed into place. A
// rename is atomic, so whenever the program stops, every file holds either its old content or
// the snapshot's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarvo {

// The name of every staging folder starts with this; nothing else is ever cleared, and no backup
// ever stores one.
inline constexpr std::string_view kStagingPrefix = ".zarvo-backup-restore-";

// An entry that was not put in place: where it belongs in the destination, and why.
struct RestoreFailure {
  std::string path;
  std::string reason;
};

// One restore's staging folders, from their creation to their removal. Each folder is written
// down in a record (under the state directory) that stays locked while the restore lives, so that
// a folder left by a killed program can be found and cleared, and a live one is never touched.
class RestoreStaging {
 public:
  // How a restore goes: through `staging`, or, when no crash-safe placement can be had, straight
  // into place as restic's own restore goes, for the reason `straight_reason`.
  struct Plan {
    std::unique_ptr<RestoreStaging> staging;
    std::string straight_reason;
  };

  // Prepares the restore of `entry` (an absolute include as a path below the root; "" for the
  // whole snapshot or a relative include, which restic matches at any depth) into
  // `destination`: creates the destination when it is missing, as restic would, and the staging
  // folder in the highest folder on the entry's way that the user can write on the file system
  // the entry lives on (which keeps the staged paths short).
  static Result<Plan> prepare(const std::filesystem::path& destination,
                              const std::filesystem::path& entry);
  ~RestoreStaging();  // clears what clear() has not
  RestoreStaging(const RestoreStaging&) = delete;
  RestoreStaging& operator=(const RestoreStaging&) = delete;

  // restic's target.
  const std::filesystem::path& folder() const { return folder_; }
  // The destination, absolute and without a trailing "/".
  const std::filesystem::path& destination() const { return destination_; }

  // Whether restic restored the entry (for "": anything at all).
  bool holds_entry() const;

  // Keeps what restic could not restore out of the placement: `failed` holds each such entry's
  // path in the snapshot with restic's reason. Such an entry keeps its old content. Answers how
  // many entries that makes.
  std::size_t leave_out(const std::vector<RestoreFailure>& failed);

  // The files, links and other entries that are not folders in the staged tree.
  std::size_t count_entries() const;

  // Renames what restic wrote into place below the destination, entry by entry where a folder
  // is there already; gives every folder on the way and inside the snapshot's mode and times, as
  // restic does. Goes on past an entry that cannot be placed; answers those, with the entries
  // left out before. What the staging folders still hold then (the entries that were replaced)
  // goes with clear().
  std::vector<RestoreFailure> place();

  // Removes the staging folders and the record; may run on another thread after place().
  void clear();

 private:
  RestoreStaging() = default;
  void place_children(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::filesystem::path& below);
  void put(const std::filesystem::path& source, const std::filesystem::path& target,
           const struct stat& st);
  int move_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                      const struct stat& st);
  int put_across(const std::filesystem::path& source, const std::filesystem::path& target);
  bool open_up(const std::filesystem::path& folder);
  Result<std::filesystem::path> staging_on(const std::filesystem::path& folder, dev_t device);
  bool note(std::string_view line);
  bool remove_folders();

  std::filesystem::path destination_;
  std::filesystem::path entry_;
  std::filesystem::path folder_;
  dev_t device_ = 0;
  std::filesystem::path record_;
  int record_fd_ = -1;
  std::filesystem::path made_;
  bool folder_made_ = false;
  bool placed_ = false;
  bool removed_ = false;
  bool exchange_ = true;
  std::vector<RestoreFailure> failures_;
  // Staging folders on other file systems (mount points below the destination), by device.
  std::map<dev_t, std::filesystem::path> across_;
  std::size_t across_count_ = 0;
  // Folders of the destination made writable for the placement, with their modes before.
  std::vector<std::pair<std::filesystem::path, mode_t>> opened_;
  // Folders merged rather than renamed, deepest first, with the snapshot's metadata for each.
  std::vector<std::pair<std::filesystem::path, struct stat>> merged_;
};

// Where the records live: the state directory's restores folder.
std::filesystem::path restore_records_dir();

// Clears the staging folders of restores that a killed program left behind, read-only folders in
// them included, gives back the modes of folders such a restore had opened, and drops their
// records; leaves those of restores that are still running. Logs what it removed.
void clear_abandoned_restores();

// The failures restic reported for single entries ("ignoring error for PATH: REASON"), with the
// paths as restic named them (in the snapshot). `exists` says whether a staged path is there, to
// tell a ": " inside a name from the one before the reason.
std::vector<RestoreFailure> entry_failures(std::string_view stderr_text,
                                           const std::function<bool(std::string_view)>& exists);

}  // namespace zarvo
