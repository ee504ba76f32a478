// The records of restores under way: one file each in the records folder, naming its staging
// folders and the folders whose mode it widened, locked while the restore lives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/restore_files.h"
#include "common/result.h"

namespace zarvo::restore_records {

inline constexpr const char* kLockName = ".lock";

// The records folder's lock: an owner holds it shared while its record is being written, the
// cleaner exclusively while it looks, so the cleaner never sees a record that is still being
// written and unlocked.
Result<std::unique_ptr<restore_files::Fd>> lock_records(const std::filesystem::path& dir, int how);

// A record's lines, each ended by a NUL (a path may hold any other byte).
std::string folder_line(const std::filesystem::path& staging_folder);
std::string mode_line(const std::filesystem::path& folder, mode_t mode_before);

// A new name for a staging folder or a record.
std::string random_name();

}  // namespace zarvo::restore_records
