// A pull reader of strict JSON (RFC 8259) over one text: its caller asks for the value it
// expects next, and the first fault is kept, with its line and column, until the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace zarvo {

// How much of a text from the file a fault description shows.
inline constexpr std::size_t kShownBytes = 64;

inline std::string shown(std::string_view text) { return quoted_text(text, kShownBytes); }

class JsonPull {
 public:
  enum class NumberKind { kUnsigned, kNegative, kFraction };

  explicit JsonPull(std::string_view text) : s_(text) {}

  // The first fault's description; none while the text is well formed so far.
  const std::optional<std::string>& error() const { return error_; }

  // Keeps the first fault (what it is, at which byte) and returns false, for `return fail(...)`.
  bool fail(const std::string& what, std::size_t pos);
  bool fail(const std::string& what) { return fail(what, i_); }

  // The next byte, or -1 at the end of the text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool at_number() const { return peek() == '-' || digit_at(i_); }
  bool at_end() const { return i_ >= s_.size(); }
  std::size_t pos() const { return i_; }
  void advance() { ++i_; }
  void skip_ws();

  // Nesting of arrays and objects, the outermost one counted; enter fails past the limit.
  bool enter();
  void leave() { --depth_; }

  // Each reads one token at the cursor, which is at its first byte.
  bool literal(std::string_view word);
  bool number(std::string_view& lexeme, NumberKind& kind);
  bool string(std::string& out);  // at the opening quote

  // An object's members: `on_member(key, key_end)` reads each value, the cursor at it.
  template <typename F>
  bool members(F&& on_member);
  // An array's elements: `on_element(index)` reads each one; `count` gets their number.
  template <typename F>
  bool elements(F&& on_element, std::size_t* count = nullptr);

  // Any well-formed value, read and dropped.
  bool skip_value();
  // Reads the value that does not fit and fails with what it is and what was `expected`.
  bool invalid_type(std::string_view expected);

 private:
  static constexpr int kMaxDepth = 127;

  bool digit_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }
  bool hex4(std::uint32_t& value);
  bool unicode_escape(std::string& out);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::optional<std::string> error_;
};

template <typename F>
bool JsonPull::members(F&& on_member) {
  if (!enter()) return false;
  ++i_;
  skip_ws();
  if (peek() == '}') {
    ++i_;
    leave();
    return true;
  }
  std::string key;
  for (;;) {
    if (peek() != '"')
      return fail(peek() < 0 ? "EOF while parsing an object" : "key must be a string");
    if (!string(key)) return false;
    const std::size_t key_end = i_;
    skip_ws();
    if (peek() != ':') return fail(peek() < 0 ? "EOF while parsing an object" : "expected `:`");
    ++i_;
    skip_ws();
    if (!on_member(key, key_end)) return false;
    skip_ws();
    if (peek() == ',') {
      ++i_;
      skip_ws();
      if (peek() == '}') return fail("trailing comma");
      continue;
    }
    if (peek() == '}') {
      ++i_;
      leave();
      return true;
    }
    return fail(peek() < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
  }
}

template <typename F>
bool JsonPull::elements(F&& on_element, std::size_t* count) {
  if (!enter()) return false;
  ++i_;
  skip_ws();
  std::size_t index = 0;
  if (peek() != ']') {
    for (;;) {
      if (!on_element(index++)) return false;
      skip_ws();
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (peek() == ']') return fail("trailing comma");
        continue;
      }
      if (peek() == ']') break;
      return fail(peek() < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }
  ++i_;
  leave();
  if (count) *count = index;
  return true;
}

}  // namespace zarvo
