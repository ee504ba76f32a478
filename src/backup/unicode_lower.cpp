/*
 * Makes a case-folded sort key from a name. A name in plain ASCII only has A–Z lowered. Any other
 * name is decoded to code points and lowered one by one through the generated tables, with capital
 * sigma taking its final or plain form from its neighbours. The result is then re-encoded. Bytes
 * that are not valid UTF-8 pass through unchanged.
 */
#include "backup/unicode_lower.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "common/text.h"

namespace zarvo {
namespace {

// Lowers every step-th code point from first to last by adding delta. With first 0x100 and step 2,
// only 0x100, 0x102 and so on match.
struct LowerRun {
  char32_t first;
  char32_t last;
  int delta;
  int step;
};
// Only the first count entries of `to` are output.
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

template <typename Range>
bool in_ranges(const Range& ranges, char32_t c) {
  // The range just before the first one starting above c is the only candidate. This needs the
  // ranges sorted and not overlapping.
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
    // On an invalid sequence only its first byte is kept raw, and decoding resumes at the next
    // byte.
    if (!is_valid_utf8(seq)) {
      out.push_back(kRawByte + static_cast<unsigned char>(text[start]));
      i = start + 1;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(seq[0]);
    // The mask keeps the lead byte's payload: for two bytes 0x7F >> 2 = 0x1F keeps five bits, and
    // for four bytes it keeps three.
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
  // Multi-point mappings are searched first, so they take precedence over any run covering the
  // same code point.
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
    // upper_bound ensures c >= run.first, so the unsigned subtraction cannot wrap.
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
  // Steps back over case-ignorable code points to the nearest one that might be cased.
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
  return k == cps.size() || !is_cased(cps[k]);
}

}  // namespace

std::string sort_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // A name with no byte at or above 0x80 needs no decoding; adding 32 maps 'A' to 'a'.
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
    for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  const std::vector<char32_t> cps = decode(name);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == 0x03A3) {
      // 0x03C2 is the final small sigma and 0x03C3 the ordinary one.
      append_char(out, final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_lower(out, cps[i]);
    }
  }
  return out;
}

}  // namespace zarvo
