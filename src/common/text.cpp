/*
 * Validates and decodes UTF-8 by hand. sequence_length checks one sequence against the well-formed
 * byte ranges and reports the maximal invalid subpart, and every other routine walks the text with
 * it. utf8_lossy and is_valid_utf8 repair or test whole strings, the trim functions decode code
 * points to test them for Unicode white space, and quoted_text escapes text for one-line messages.
 */
#include "common/text.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

namespace zarvo {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 with `bad` set to the number of bytes
// that form the maximal invalid subpart (always >= 1).
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& bad) {
  // A lead byte below 0x80 is ASCII, and 0xC2..0xDF, 0xE0..0xEF and 0xF0..0xF4 start two-, three-
  // and four-byte sequences. Any other byte (a continuation byte, C0, C1, F5 and above) is invalid
  // on its own, so bad stays 1.
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte gets narrowed bounds: E0 needs A0..BF (no overlong forms), ED
  // needs 80..9F, F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is invalid, and bad counts the bytes that were
    // valid so far, so a trailing E2 82 gives bad 2.
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted in bad, so the caller examines it again as a new lead: E2
    // 41 gives one U+FFFD for E2, then 'A'.
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes one code point at text[i] (which must be valid), returning its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  std::size_t bad;
  len = sequence_length(text, i, bad);
  // Invalid input still advances by its invalid subpart and yields U+FFFD, which is not white
  // space, so trimming stops there.
  if (len == 0) {
    len = bad;
    return 0xFFFD;
  }
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (len == 1) return b0;
  // The mask 0x7F >> len keeps the payload bits of the lead (0x1F, 0x0F or 0x07), and each
  // continuation byte adds six bits. E2 82 AC gives (2<<12)|(2<<6)|0x2C = 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t len = sequence_length(bytes, i, bad);
    if (len == 0) {
      // One replacement character per maximal invalid subpart: F0 9F 41 becomes U+FFFD, then 'A'.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t len = sequence_length(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_ws_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    const char32_t c = decode_at(text, i, len);
    if (!is_white_space(c)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_ws_end(std::string_view text) {
  // Walk forward so multi-byte characters are decoded correctly; remember the end of the last
  // character that is not white space.
  std::size_t i = 0, end = 0;
  while (i < text.size()) {
    std::size_t len;
    const char32_t c = decode_at(text, i, len);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_ws(std::string_view text) { return trim_ws_end(trim_ws_start(text)); }

std::size_t next_char_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string quoted_text(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = text.size() > max_bytes;
  // The cut moves forward to a character boundary, so a character is never split: "é!" with
  // max_bytes 1 keeps both bytes of é and then gets "...".
  if (cut) text = text.substr(0, next_char_boundary(text, max_bytes));
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t len = sequence_length(text, i, bad);
    if (len == 0) {
      // Each byte of an invalid subpart is written as \xhh in lower-case hex, so the output stays
      // valid UTF-8 and still shows the raw bytes.
      for (const auto b : text.substr(i, bad)) {
        const auto byte = static_cast<std::uint8_t>(b);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
      i += bad;
      continue;
    }
    std::size_t decoded;
    const char32_t c = decode_at(text, i, decoded);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  if (cut) out += "...";
  return out;
}

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace zarvo
