// The fast reader of `restic ls --json`: the entries of one directory, their paths and order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

struct NodeEntry {
  std::string name;
  std::string path;
  std::string kind;  // "dir" or "file"
  std::uint64_t size = 0;
  std::string mtime;
};

std::string_view trim_trailing_slashes(std::string_view text);
std::string_view parent_dir(std::string_view path);
std::string_view entry_name(std::string_view path);

// The directory a listing asks restic for: "/" for "", "/" or slashes only, else the path
// without its trailing slashes.
std::string_view requested_directory(std::string_view path);

// The entry that one line of `restic ls --json` contributes to the listing of `directory`
// (as requested_directory gives it), or none. Lines that cannot be listed are mostly
// recognised without parsing them.
std::optional<NodeEntry> read_ls_line(std::string_view line, std::string_view directory);

// Whether a line of `restic ls --json` is the snapshot's own record, which restic prints first
// when the id named a snapshot (and not at all when it named none).
bool is_snapshot_line(std::string_view line);

// The listing's order: directories first, then by sort_key of the name. `listed_before` is
// the same order on precomputed keys.
bool listed_before(bool a_dir, std::string_view a_key, bool b_dir, std::string_view b_key);
bool compare_node_entries(const NodeEntry& a, const NodeEntry& b);

}  // namespace zarvo
