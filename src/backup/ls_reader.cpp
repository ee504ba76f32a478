#include "backup/ls_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup/restic_json.h"
#include "backup/unicode_lower.h"
#include "common/text.h"

namespace zarvo {
namespace {

using nlohmann::json;

constexpr std::string_view kNodeText = "\"node\"";
constexpr std::string_view kPathKey = "\"path\"";

// glibc's memchr and memmem are vectorised; std::string_view::find of a word is not.
std::size_t find_bytes(std::string_view text, std::string_view needle, std::size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
             : std::string_view::npos;
}

bool has_byte(std::string_view text, char c) {
  return std::memchr(text.data(), c, text.size()) != nullptr;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The straightforward reading of one line, after the cheap test has let it through.
std::optional<NodeEntry> parse_ls_line(std::string_view line, std::string_view directory) {
  const json doc = is_valid_utf8(line) ? parse_lenient(line) : parse_lenient(utf8_lossy(line));
  if (!doc.is_object()) return std::nullopt;
  const json* struct_type = member(doc, "struct_type");
  const json* message_type = member(doc, "message_type");
  const bool node = (struct_type && struct_type->is_string() && *struct_type == "node") ||
                    (message_type && message_type->is_string() && *message_type == "node");
  if (!node) return std::nullopt;
  std::string path = string_member(doc, "path");
  if (path.empty() || parent_dir(path) != directory) return std::nullopt;
  NodeEntry entry;
  entry.name = std::string(entry_name(path));
  entry.path = std::move(path);
  const json* type = member(doc, "type");
  entry.kind = type && type->is_string() && *type == "dir" ? "dir" : "file";
  entry.size = count_member(doc, "size");
  entry.mtime = string_member(doc, "mtime");
  return entry;
}

// Whether the straightforward reading would surely drop the line. Only lines with no
// backslash are judged (no escapes, so every `"` delimits a string); any doubt says no.
// A line that is no valid JSON is dropped by the reading anyway, so only valid lines need a
// sound answer.
bool surely_skipped(std::string_view line, std::string_view directory) {
  if (has_byte(line, '\\')) return false;
  // "node" as a JSON string can only be written these six bytes without an escape.
  if (find_bytes(line, kNodeText) == std::string_view::npos) return true;
  const std::size_t first = find_bytes(line, kPathKey);
  if (first == std::string_view::npos) return true;  // no member "path": empty path
  // A second "path" may be a duplicate key (the last one counts) or a nested one.
  if (find_bytes(line, kPathKey, first + kPathKey.size()) != std::string_view::npos) return false;
  std::size_t i = first + kPathKey.size();
  while (i < line.size() && is_json_space(line[i])) ++i;
  if (i >= line.size() || line[i] != ':') return true;  // the text "path" as a value
  ++i;
  while (i < line.size() && is_json_space(line[i])) ++i;
  if (i >= line.size() || line[i] != '"') return true;  // a path that is no text
  const std::size_t end = line.find('"', i + 1);        // a single byte: memchr
  if (end == std::string_view::npos) return true;       // unterminated: no JSON
  const std::string_view path = line.substr(i + 1, end - i - 1);
  if (path.empty()) return true;
  // Decoding could change bytes that are no UTF-8, and with them the parent.
  const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii && !is_valid_utf8(path)) return false;
  // Either this is the top-level member, or the line has none; both skip on a mismatch.
  return parent_dir(path) != directory;
}

}  // namespace

std::string_view trim_trailing_slashes(std::string_view text) {
  const std::size_t last = text.find_last_not_of('/');
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

std::string_view parent_dir(std::string_view path) {
  const std::string_view t = trim_trailing_slashes(path);
  const std::size_t slash = t.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return t.substr(0, slash);
}

std::string_view entry_name(std::string_view path) {
  const std::string_view t = trim_trailing_slashes(path);
  const std::size_t slash = t.rfind('/');
  return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

std::string_view requested_directory(std::string_view path) {
  if (path.empty() || path == "/") return "/";
  const std::string_view t = trim_trailing_slashes(path);
  return t.empty() ? std::string_view("/") : t;
}

std::optional<NodeEntry> read_ls_line(std::string_view line, std::string_view directory) {
  if (surely_skipped(line, directory)) return std::nullopt;
  return parse_ls_line(line, directory);
}

bool is_snapshot_line(std::string_view line) {
  if (!has_byte(line, '\\') && find_bytes(line, "\"snapshot\"") == std::string_view::npos)
    return false;
  const json doc = parse_lenient(utf8_lossy(line));
  const json* struct_type = member(doc, "struct_type");
  const json* message_type = member(doc, "message_type");
  return (struct_type && struct_type->is_string() && *struct_type == "snapshot") ||
         (message_type && message_type->is_string() && *message_type == "snapshot");
}

bool listed_before(bool a_dir, std::string_view a_key, bool b_dir, std::string_view b_key) {
  if (a_dir != b_dir) return a_dir;
  return a_key < b_key;
}

bool compare_node_entries(const NodeEntry& a, const NodeEntry& b) {
  return listed_before(a.kind == "dir", sort_key(a.name), b.kind == "dir", sort_key(b.name));
}

}  // namespace zarvo
