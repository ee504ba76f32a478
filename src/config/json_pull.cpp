/*
 * Implements the parts of the pull reader that are not templates. A cursor moves byte by byte over
 * the viewed text, and each reader consumes one token that starts at the cursor. Every fault goes
 * through fail, which records only the first description, so a caller can return false all the way
 * up and read error() once at the end. Strings are decoded to UTF-8 with their escapes and
 * surrogate pairs resolved, while numbers come back as their raw lexeme plus a kind. skip_value
 * and invalid_type consume a whole value that the caller does not want.
 */
#include "config/json_pull.h"

namespace zarvo {

bool JsonPull::fail(const std::string& what, std::size_t pos) {
  if (!error_) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    error_ = what + " at line " + std::to_string(line) + " column " +
             std::to_string(pos - line_start + 1);
  }
  return false;
}

// Only the four JSON whitespace bytes are skipped; any other byte stops here and becomes the next
// reader's fault.
void JsonPull::skip_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
    ++i_;
}

// With kMaxDepth 127, opening the 128th nested array or object fails.
bool JsonPull::enter() {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// A truncated word fails at the end of the text, and a mismatch fails at the first differing byte.
// What follows is not checked: "truex" is consumed as "true" and the next reader sees 'x'.
bool JsonPull::literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (i_ + k >= s_.size()) return fail("EOF while parsing a value", s_.size());
    if (s_[i_ + k] != word[k]) return fail("expected ident", i_ + k);
  }
  i_ += word.size();
  return true;
}

// Follows the JSON grammar: an optional minus, then either a single 0 or digits, then an optional
// fraction and an optional exponent. With "012" only "0" is consumed and the caller meets '1'. Any
// fraction or exponent makes the kind kFraction, so "1e2" counts as floating point. The lexeme is
// a view into the text.
bool JsonPull::number(std::string_view& lexeme, NumberKind& kind) {
  const std::size_t start = i_;
  kind = NumberKind::kUnsigned;
  if (peek() == '-') {
    kind = NumberKind::kNegative;
    ++i_;
  }
  if (!digit_at(i_)) return fail("invalid number");
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (digit_at(i_)) ++i_;
  }
  if (peek() == '.') {
    kind = NumberKind::kFraction;
    ++i_;
    if (!digit_at(i_)) return fail("invalid number");
    while (digit_at(i_)) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    kind = NumberKind::kFraction;
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (!digit_at(i_)) return fail("invalid number");
    while (digit_at(i_)) ++i_;
  }
  lexeme = s_.substr(start, i_ - start);
  return true;
}

// Reads exactly four hex digits in either case, most significant first: "00e9" gives 0xE9, which
// is 233.
bool JsonPull::hex4(std::uint32_t& value) {
  value = 0;
  for (int k = 0; k < 4; ++k) {
    const int c = peek();
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return fail(c < 0 ? "EOF while parsing a string" : "invalid escape");
    value = value * 16 + d;
    ++i_;
  }
  return true;
}

bool JsonPull::unicode_escape(std::string& out) {
  std::uint32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    std::uint32_t low;
    if (peek() != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u')
      return fail("lone leading surrogate in hex escape");
    i_ += 2;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// The cursor starts on the opening quote. out is cleared first, so a reused buffer does not keep
// old text. Raw bytes below 0x20 are refused. For a byte of 0x80 or more, the lead byte sets the
// slice length (0xC0 and up gives 2, 0xE0 gives 3, 0xF0 gives 4), and that whole slice must pass
// is_valid_utf8. A byte below 0xC0 is checked alone.
bool JsonPull::string(std::string& out) {
  out.clear();
  ++i_;
  for (;;) {
    const int c = peek();
    if (c < 0) return fail("EOF while parsing a string");
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      const int e = peek();
      if (e < 0) return fail("EOF while parsing a string");
      ++i_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(e);
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default:
          return fail("invalid escape");
      }
      continue;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i_;
      continue;
    }
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i_ + len > s_.size() || !is_valid_utf8(s_.substr(i_, len)))
      return fail("invalid UTF-8 in string");
    out.append(s_.substr(i_, len));
    i_ += len;
  }
}

// Containers are skipped through members and elements, so nesting still counts toward the depth
// limit. An unwanted value must still be well formed.
bool JsonPull::skip_value() {
  switch (peek()) {
    case '"': {
      std::string ignored;
      return string(ignored);
    }
    case '{':
      return members([&](const std::string&, std::size_t) { return skip_value(); });
    case '[':
      return elements([&](std::size_t) { return skip_value(); });
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case -1:
      return fail("EOF while parsing a value");
    default:
      if (peek() == '-' || digit_at(i_)) {
        std::string_view lexeme;
        NumberKind kind;
        return number(lexeme, kind);
      }
      return fail("expected value");
  }
}

// Scalars are read to the end so that the fault can show them: true where a string is expected
// reports "invalid type: boolean `true`, expected a string" just after the literal. A malformed
// scalar reports its own fault instead. Objects and arrays are named without being read, with the
// fault at their opening bracket.
bool JsonPull::invalid_type(std::string_view expected) {
  std::string what;
  const int c = peek();
  if (c == '"') {
    std::string text;
    if (!string(text)) return false;
    what = "string " + shown(text);
  } else if (c == 't' || c == 'f') {
    if (!literal(c == 't' ? "true" : "false")) return false;
    what = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == 'n') {
    if (!literal("null")) return false;
    what = "null";
  } else if (c == '-' || digit_at(i_)) {
    std::string_view lexeme;
    NumberKind kind;
    if (!number(lexeme, kind)) return false;
    what = std::string(kind == NumberKind::kFraction ? "floating point `" : "integer `") +
           std::string(lexeme.substr(0, kShownBytes)) + "`";
  } else if (c == '{') {
    what = "map";
  } else if (c == '[') {
    what = "sequence";
  } else {
    return fail(c < 0 ? "EOF while parsing a value" : "expected value");
  }
  return fail("invalid type: " + what + ", expected " + std::string(expected));
}

}  // namespace zarvo
