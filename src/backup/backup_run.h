// One backup of the configured folders, with progress events, retention and the record of
// its outcome. At most one runs at a time (the Runtime running flag).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "engine/app_handle.h"

namespace zarvo {

struct BackupProgress {
  std::string phase;  // "uploading", "done", "error"
  double percent = 0.0;
  std::uint64_t files_done = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t total_bytes = 0;
  std::string current;
  std::string message;
};

nlohmann::ordered_json backup_progress_to_json(const BackupProgress& p);
Status emit_progress(const AppHandle& app, const BackupProgress& p);

// "0 B", "1.0 KiB", ... "2048.0 PiB".
std::string format_bytes(std::uint64_t n);

// The host name restic records: HOSTNAME (set, valid UTF-8, not empty), else the home
// directory's last component, else "zarvo-backup".
std::string backup_host_name();

// Runs on a worker thread of the task runtime; blocks until restic and retention have ended.
void run_backup(const AppHandle& app);

// Starts run_backup once as a background task on the task runtime; its result is dropped.
// Both "Backup Now" triggers use it: the tray menu's item and the backup_now command.
void backup_now_task(const AppHandle& app);

}  // namespace zarvo
