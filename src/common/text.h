// Small text helpers shared by every unit: UTF-8 repair and encoding, Unicode white-space
// trimming, quoting for messages, and the text of an OS error.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The text of an OS error number as the program reports it: "No such file or directory (os
// error 2)".
std::string os_error_text(int code);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_ws(std::string_view text);
std::string_view trim_ws_start(std::string_view text);
std::string_view trim_ws_end(std::string_view text);

// `text` in double quotes for a message or a log record, always one line of valid UTF-8: `"`
// and `\` get a backslash; newline, return and tab become \n, \r, \t; other control
// characters and the line and paragraph separators become \u{hex}; bytes that are not UTF-8
// become \xhh. Past `max_bytes` of `text` (extended to the end of a character) the rest is
// dropped and "..." follows the closing quote.
std::string quoted_text(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// Length of the UTF-8 prefix of `text` that ends on a character boundary at or after `pos`:
// the first index >= pos that is not a continuation byte.
std::size_t next_char_boundary(std::string_view text, std::size_t pos);

}  // namespace zarvo
