#include "backup/repository.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup/restic.h"
#include "common/json_text.h"
#include "common/text.h"

namespace zarvo {
namespace {

using nlohmann::json;

struct LowerRun {
  char32_t first;
  char32_t last;
  int delta;
  int step;
};
struct LowerMulti {
  char32_t from;
  std::array<char32_t, 3> to;
  int count;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "backup/unicode_lower_table.inc"

// restic's output is read leniently: anything that is not one JSON document is "nothing".
json parse_lenient(std::string_view text) {
  try {
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return json();
    return doc;
  } catch (const json::exception&) {
    return json();
  }
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get_ref<const std::string&>() : std::string();
}

// A JSON number written without sign, fraction or exponent and below 2^64: exactly what the
// parser stores as an unsigned number.
std::uint64_t count_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

std::vector<std::string> string_list_member(const json& object, const char* key) {
  std::vector<std::string> out;
  const json* value = member(object, key);
  if (!value || !value->is_array()) return out;
  for (const json& element : *value) {
    if (auto text = json_string_value(element)) out.push_back(std::move(*text));
  }
  return out;
}

std::string failed(std::string_view what, const ResticOutput& out) {
  return "restic " + std::string(what) + " failed: " + first_line(out.stderr_text);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// restic reads an argument that begins with "-" as an option, so such a snapshot id or
// directory would change what the command does.
bool reads_as_option(std::string_view argument) {
  return !argument.empty() && argument.front() == '-';
}

// --- lower-casing for the order of a listing ---

template <typename Range>
bool in_ranges(const Range& ranges, char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

bool is_cased(char32_t c) { return in_ranges(kCasedRanges, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorableRanges, c); }

// Decoded code points; a byte that starts no valid sequence is kept as a marker above the
// Unicode range so that it round-trips unchanged.
constexpr char32_t kRawByte = 0x200000;

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const std::size_t end = next_char_boundary(text, i + 1);
    const std::string_view seq = text.substr(start, end - start);
    if (!is_valid_utf8(seq)) {
      out.push_back(kRawByte + static_cast<unsigned char>(text[start]));
      i = start + 1;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(seq[0]);
    char32_t cp = seq.size() == 1 ? b0 : (b0 & (0x7F >> seq.size()));
    for (std::size_t k = 1; k < seq.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    out.push_back(cp);
    i = end;
  }
  return out;
}

// A raw byte kept by the decoder (above the code point range) goes back out unchanged.
void append_char(std::string& out, char32_t c) {
  if (c >= kRawByte)
    out.push_back(static_cast<char>(c - kRawByte));
  else
    append_utf8(out, c);
}

void append_lower(std::string& out, char32_t c) {
  auto multi = std::find_if(std::begin(kLowerMulti), std::end(kLowerMulti),
                            [c](const LowerMulti& m) { return m.from == c; });
  if (multi != std::end(kLowerMulti)) {
    for (int k = 0; k < multi->count; ++k) append_char(out, multi->to[static_cast<std::size_t>(k)]);
    return;
  }
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it != std::begin(kLowerRuns)) {
    const LowerRun& run = *std::prev(it);
    if (c <= run.last && (c - run.first) % static_cast<char32_t>(run.step) == 0) {
      append_char(out, static_cast<char32_t>(static_cast<int>(c) + run.delta));
      return;
    }
  }
  append_char(out, c);
}

// Capital sigma lowers to the final form after a cased letter (case-ignorable characters
// between) when no cased letter follows (likewise).
bool final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
  return k == cps.size() || !is_cased(cps[k]);
}

// --- the lines of restic ls ---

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

// Replies keep the keys in declaration order.
using ordered = nlohmann::ordered_json;

void append_json(ordered& out, const SnapshotInfo& s) {
  out = ordered::object();
  out["id"] = s.id;
  out["short_id"] = s.short_id;
  out["time"] = s.time;
  out["hostname"] = s.hostname;
  out["username"] = s.username;
  out["paths"] = s.paths;
  out["tags"] = s.tags;
}

}  // namespace

std::optional<std::string> json_string_value(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

Status apply_retention(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config,
                        {"forget", "--keep-daily", "30", "--keep-weekly", "12", "--keep-monthly",
                         "24", "--keep-yearly", "5", "--prune"});
  if (!out) return make_error(out.error());
  if (out->success) return {};
  return make_error(failed("forget/prune", *out));
}

Result<std::vector<SnapshotInfo>> query_snapshots(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"snapshots", "--json"});
  if (!out) return make_error(out.error());
  if (!out->success) return make_error(failed("snapshots", *out));
  std::vector<SnapshotInfo> list;
  const json doc = parse_lenient(out->stdout_text);
  if (!doc.is_array()) return list;
  list.reserve(doc.size());
  for (const json& element : doc) {
    SnapshotInfo s;
    s.id = string_member(element, "id");
    s.short_id = string_member(element, "short_id");
    s.time = string_member(element, "time");
    s.hostname = string_member(element, "hostname");
    s.username = string_member(element, "username");
    s.paths = string_list_member(element, "paths");
    s.tags = string_list_member(element, "tags");
    list.push_back(std::move(s));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.time > b.time; });
  return list;
}

Result<ProbeOutcome> probe_repository(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"snapshots", "--json", "--latest", "1"});
  if (!out) return make_error(out.error());
  if (out->success) return ProbeOutcome::kFound;
  if (contains(out->stderr_text, "does not exist") ||
      contains(out->stderr_text, "unable to open config"))
    return ProbeOutcome::kAbsent;
  return make_error("connection failed: " + first_line(out->stderr_text));
}

Status init_repository(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"init"});
  if (!out) return make_error(out.error());
  if (out->success) return {};
  if (contains(out->stderr_text, "already initialized") ||
      contains(out->stderr_text, "already exists"))
    return {};
  return make_error("restic init failed: " + std::string(trim_ws(out->stderr_text)));
}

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

std::string sort_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
    for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  const std::vector<char32_t> cps = decode(name);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == 0x03A3) {
      append_char(out, final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_lower(out, cps[i]);
    }
  }
  return out;
}

bool compare_node_entries(const NodeEntry& a, const NodeEntry& b) {
  const bool a_dir = a.kind == "dir";
  const bool b_dir = b.kind == "dir";
  if (a_dir != b_dir) return a_dir;
  return sort_key(a.name) < sort_key(b.name);
}

std::string_view requested_directory(std::string_view path) {
  if (path.empty() || path == "/") return "/";
  const std::string_view t = trim_trailing_slashes(path);
  return t.empty() ? std::string_view("/") : t;
}

std::string resolve_restore_target(std::string_view target) {
  if (trim_ws(target).empty()) return "/";
  return std::string(target);
}

std::optional<NodeEntry> read_ls_line(std::string_view line, std::string_view directory) {
  if (surely_skipped(line, directory)) return std::nullopt;
  return parse_ls_line(line, directory);
}

Result<std::vector<NodeEntry>> list_directory(const AppHandle& app, const AppConfig& config,
                                              std::string_view snapshot_id, std::string_view path) {
  const std::string directory(requested_directory(path));
  if (reads_as_option(snapshot_id)) return make_error("Invalid snapshot id.");
  if (reads_as_option(directory)) return make_error("Invalid directory path.");
  std::vector<std::string> args = {"ls", std::string(snapshot_id), "--json"};
  if (directory != "/") args.push_back(directory);

  std::vector<NodeEntry> entries;
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = read_ls_line(line, directory)) entries.push_back(std::move(*entry));
  };
  // The runner hands a line longer than its limit over in pieces of exactly that size (a
  // whole line, its terminator removed, is always shorter); they are joined again here.
  std::string long_line;
  // Runs on this thread, once per standard-output line or piece as it arrives.
  auto on_line = [&](std::string_view piece) {
    if (piece.size() == platform::kMaxLineBytes) {
      long_line.append(piece);
    } else if (!long_line.empty()) {
      long_line.append(piece);
      take_line(long_line);
      long_line.clear();
    } else {
      take_line(piece);
    }
  };
  auto out = run_restic_streaming(app, config, args, on_line);
  if (!long_line.empty()) take_line(long_line);
  if (!out) return make_error(out.error());
  if (!out->success) return make_error(failed("ls", *out));

  // The same order as a stable sort under compare_node_entries, with each name lower-cased
  // once instead of at every comparison.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const NodeEntry& e : entries) keys.push_back(sort_key(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool a_dir = entries[a].kind == "dir";
    const bool b_dir = entries[b].kind == "dir";
    if (a_dir != b_dir) return a_dir;
    return keys[a] < keys[b];
  });
  std::vector<NodeEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

Result<RepoStats> repository_stats(const AppHandle& app, const AppConfig& config) {
  auto out = run_restic(app, config, {"stats", "--json", "--mode", "raw-data"});
  if (!out) return make_error(out.error());
  if (!out->success) return make_error(failed("stats", *out));
  const json doc = parse_lenient(out->stdout_text);
  RepoStats stats;
  stats.total_size = count_member(doc, "total_size");
  stats.total_file_count = count_member(doc, "total_file_count");
  // A failing snapshot query only leaves the count at 0.
  auto snapshots = query_snapshots(app, config);
  if (snapshots) stats.snapshot_count = snapshots->size();
  return stats;
}

Status restore_from_snapshot(const AppHandle& app, const AppConfig& config,
                             std::string_view snapshot_id,
                             const std::optional<std::string>& include, std::string_view target) {
  if (reads_as_option(snapshot_id)) return make_error("Invalid snapshot id.");
  std::vector<std::string> args = {"restore", std::string(snapshot_id), "--target",
                                   std::string(target)};
  if (include && !include->empty()) {
    args.push_back("--include");
    args.push_back(*include);
  }
  auto out = run_restic(app, config, args);
  if (!out) return make_error(out.error());
  if (!out->success) return make_error(failed("restore", *out));
  return {};
}

std::string to_json(const SnapshotInfo& s) {
  ordered j;
  append_json(j, s);
  return to_compact_json(j);
}

std::string to_json(const std::vector<SnapshotInfo>& list) {
  ordered j = ordered::array();
  for (const SnapshotInfo& s : list) {
    ordered item;
    append_json(item, s);
    j.push_back(std::move(item));
  }
  return to_compact_json(j);
}

namespace {
ordered node_json(const NodeEntry& e) {
  ordered j = ordered::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["kind"] = e.kind;
  j["size"] = e.size;
  j["mtime"] = e.mtime;
  return j;
}
}  // namespace

std::string to_json(const NodeEntry& e) { return to_compact_json(node_json(e)); }

std::string to_json(const std::vector<NodeEntry>& list) {
  ordered j = ordered::array();
  for (const NodeEntry& e : list) j.push_back(node_json(e));
  return to_compact_json(j);
}

std::string to_json(const RepoStats& s) {
  ordered j = ordered::object();
  j["total_size"] = s.total_size;
  j["total_file_count"] = s.total_file_count;
  j["snapshot_count"] = s.snapshot_count;
  return to_compact_json(j);
}

}  // namespace zarvo
