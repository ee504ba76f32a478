// Restores that never leave a damaged file behind. restic writes into a hidden staging folder
// beside the destination, on the same file system; only once it has ended well is each entry
// renamed into place. A rename is atomic, so whenever the program stops, every file holds
// either its old content or the snapshot's.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace zarvo {

// The name of every staging folder starts with this; nothing else is ever cleared.
inline constexpr std::string_view kStagingPrefix = ".zarvo-backup-restore-";

// One restore's staging folder, from its creation to its removal. Each folder is written down
// in a record (under the state directory) that stays locked while the restore lives, so that a
// folder left by a killed program can be found and cleared, and a live one is never touched.
class RestoreStaging {
 public:
  // Prepares the restore of `entry` (an absolute include as a path below the root; "" for
  // the whole snapshot or a relative include, which restic matches at any depth) into
  // `destination`: creates the destination when it is
  // missing, as restic would, and the staging folder in the deepest existing folder on the
  // entry's way.
  static Result<std::unique_ptr<RestoreStaging>> create(const std::filesystem::path& destination,
                                                        const std::filesystem::path& entry);
  ~RestoreStaging();  // removes the folder with what is left in it, then the record
  RestoreStaging(const RestoreStaging&) = delete;
  RestoreStaging& operator=(const RestoreStaging&) = delete;

  // restic's target.
  const std::filesystem::path& folder() const { return folder_; }

  // Whether restic restored the entry (for "": anything at all).
  bool holds_entry() const;

  // Renames what restic wrote into place below the destination: an entry whose place is free
  // or holds a file goes there whole; a folder whose place is a folder is merged into it
  // entry by entry, and inside the restored entry takes the snapshot's mode and times. Goes on
  // past an entry that cannot be placed and answers the first such failure.
  Status place();

 private:
  RestoreStaging() = default;
  void place_children(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::filesystem::path& below);

  std::filesystem::path destination_;
  std::filesystem::path entry_;
  std::filesystem::path folder_;
  std::filesystem::path record_;
  int record_fd_ = -1;
  std::filesystem::path made_;
  bool folder_made_ = false;
  bool placed_ = false;
  std::string first_failure_;
};

// Where the records live: the state directory's restores folder.
std::filesystem::path restore_records_dir();

// Clears the staging folders of restores that a killed program left behind, and their records;
// leaves those of restores that are still running. Called at start-up, before anything can
// back up a folder that holds such a staging folder. Logs what it removed.
void clear_abandoned_restores();

}  // namespace zarvo
