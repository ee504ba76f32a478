// The reader of config.json: strict JSON (RFC 8259) shaped as an AppConfig, with a description
// of the first fault that names its line and column.
#include <array>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "config/config.h"

namespace zarvo {
namespace {

// Arrays and objects, the outermost one counted.
constexpr int kMaxDepth = 127;

constexpr std::array<std::string_view, 11> kFields = {
    "configured",  "connection", "folders",     "excludes",    "schedule",  "bandwidth_limit_kib",
    "connections", "paused",     "last_backup", "last_status", "last_error"};
constexpr std::array<std::string_view, 4> kConnectionFields = {"host", "user", "port", "path"};

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    out += "`";
    out += name;
    out += "`";
  }
  return out;
}

// How much of a text from the file a fault description shows.
constexpr std::size_t kShownBytes = 64;

std::string shown(std::string_view text) { return quoted_text(text, kShownBytes); }

enum class NumberKind { kUnsigned, kNegative, kFraction };

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<AppConfig> run() {
    AppConfig config;
    skip_ws();
    if (app_config(config)) {
      skip_ws();
      if (i_ < s_.size()) fail("trailing characters");
    }
    if (error_) return make_error(*error_);
    return config;
  }

 private:
  // ---- faults and positions

  bool fail(const std::string& what, std::size_t pos) {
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
  bool fail(const std::string& what) { return fail(what, i_); }

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool enter() {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    return true;
  }

  // ---- JSON tokens

  bool literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return fail("EOF while parsing a value", s_.size());
      if (s_[i_ + k] != word[k]) return fail("expected ident", i_ + k);
    }
    i_ += word.size();
    return true;
  }

  bool digit_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  bool number(std::string_view& lexeme, NumberKind& kind) {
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

  bool hex4(std::uint32_t& value) {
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

  bool unicode_escape(std::string& out) {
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

  // At the opening quote.
  bool string(std::string& out) {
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

  // ---- containers: `on_member(key, key_end)` and `on_element(index)` read the value.

  template <typename F>
  bool members(F&& on_member) {
    if (!enter()) return false;
    ++i_;
    skip_ws();
    if (peek() == '}') {
      ++i_;
      --depth_;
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
        --depth_;
        return true;
      }
      return fail(peek() < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  template <typename F>
  bool elements(F&& on_element, std::size_t* count = nullptr) {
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
    --depth_;
    if (count) *count = index;
    return true;
  }

  // Any well-formed value, read and dropped.
  bool skip_value() {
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

  // Reads the value that does not fit and describes it.
  bool invalid_type(std::string_view expected) {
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

  // ---- field values

  bool boolean(bool& out) {
    if (peek() == 't' || peek() == 'f') {
      out = peek() == 't';
      return literal(out ? "true" : "false");
    }
    return invalid_type("a boolean");
  }

  bool text(std::string& out) {
    if (peek() == '"') return string(out);
    return invalid_type("a string");
  }

  bool text_list(std::vector<std::string>& out) {
    if (peek() != '[') return invalid_type("a sequence");
    out.clear();
    return elements([&](std::size_t) {
      out.emplace_back();
      return text(out.back());
    });
  }

  bool unsigned_int(std::uint64_t max, std::string_view type, std::uint64_t& out) {
    if (peek() != '-' && !digit_at(i_)) return invalid_type(type);
    std::string_view lexeme;
    NumberKind kind;
    if (!number(lexeme, kind)) return false;
    const std::string digits(lexeme.substr(0, kShownBytes));
    if (kind == NumberKind::kFraction)
      return fail("invalid type: floating point `" + digits + "`, expected " + std::string(type));
    bool fits = kind == NumberKind::kUnsigned;
    out = 0;
    for (const char d : lexeme) {
      if (!fits) break;
      out = out * 10 + static_cast<std::uint64_t>(d - '0');
      fits = out <= max;
    }
    if (!fits)
      return fail("invalid value: integer `" + digits + "`, expected " + std::string(type));
    return true;
  }

  bool u32(std::uint32_t& out) {
    std::uint64_t v;
    if (!unsigned_int(0xFFFFFFFFu, "u32", v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool u16(std::uint16_t& out) {
    std::uint64_t v;
    if (!unsigned_int(0xFFFFu, "u16", v)) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  }

  // A name, or an object whose one key is a name and whose value is null.
  template <std::size_t N>
  bool variant(const std::array<std::string_view, N>& names, std::string_view type, int& out) {
    std::string name;
    auto lookup = [&] {
      out = index_of(names, name);
      if (out < 0)
        return fail("unknown variant " + shown(name) + ", expected one of " + one_of(names));
      return true;
    };
    if (peek() == '"') return string(name) && lookup();
    if (peek() != '{') return invalid_type("enum " + std::string(type));
    if (!enter()) return false;
    ++i_;
    skip_ws();
    if (peek() != '"')
      return fail(peek() < 0 ? "EOF while parsing an object"
                             : "expected a variant name of enum " + std::string(type));
    if (!string(name) || !lookup()) return false;
    skip_ws();
    if (peek() != ':') return fail(peek() < 0 ? "EOF while parsing an object" : "expected `:`");
    ++i_;
    skip_ws();
    if (peek() != 'n') return invalid_type("unit variant");
    if (!literal("null")) return false;
    skip_ws();
    if (peek() != '}') return fail(peek() < 0 ? "EOF while parsing an object" : "expected `}`");
    ++i_;
    --depth_;
    return true;
  }

  bool time_or_null(std::optional<UtcTime>& out) {
    if (peek() == 'n') {
      out.reset();
      return literal("null");
    }
    if (peek() != '"') return invalid_type("an RFC 3339 date and time or null");
    std::string value;
    if (!string(value)) return false;
    out = parse_rfc3339(value);
    if (!out)
      return fail("invalid value: string " + shown(value) + ", expected an RFC 3339 date and time");
    return true;
  }

  bool text_or_null(std::optional<std::string>& out) {
    if (peek() == 'n') {
      out.reset();
      return literal("null");
    }
    if (peek() != '"') return invalid_type("a string or null");
    out.emplace();
    return string(*out);
  }

  // An object's members: a key among `names` is read by `on_field(index)`, once at most; any
  // other key is skipped with its value. `seen` gets the bit of each field read.
  template <std::size_t N, typename F>
  bool fields(const std::array<std::string_view, N>& names, unsigned& seen, F&& on_field) {
    return members([&](const std::string& key, std::size_t key_end) {
      const int index = index_of(names, key);
      if (index < 0) return skip_value();
      if (seen & (1u << index)) return fail("duplicate field " + shown(key), key_end);
      seen |= 1u << index;
      return on_field(static_cast<std::size_t>(index));
    });
  }

  bool connection_field(Connection& out, std::size_t index) {
    switch (index) {
      case 0:
        return text(out.host);
      case 1:
        return text(out.user);
      case 2:
        return u16(out.port);
      default:
        return text(out.path);
    }
  }

  bool connection(Connection& out) {
    if (peek() == '[') {
      std::size_t count = 0;
      const bool ok = elements(
          [&](std::size_t index) {
            if (index >= kConnectionFields.size())
              return fail("invalid length " + std::to_string(index + 1) +
                          ", expected struct Connection with 4 elements");
            return connection_field(out, index);
          },
          &count);
      if (!ok) return false;
      if (count < kConnectionFields.size())
        return fail("invalid length " + std::to_string(count) +
                    ", expected struct Connection with 4 elements");
      return true;
    }
    if (peek() != '{') return invalid_type("struct Connection");
    unsigned seen = 0;
    out.port = 22;  // the one member that may be missing
    if (!fields(kConnectionFields, seen,
                [&](std::size_t index) { return connection_field(out, index); }))
      return false;
    for (const int required : {0, 1, 3})
      if (!(seen & (1u << required)))
        return fail("missing field `" + std::string(kConnectionFields[required]) + "`");
    return true;
  }

  bool field(AppConfig& c, std::size_t index) {
    int name = 0;
    switch (index) {
      case 0:
        return boolean(c.configured);
      case 1:
        return connection(c.connection);
      case 2:
        return text_list(c.folders);
      case 3:
        return text_list(c.excludes);
      case 4:
        if (!variant(kScheduleNames, "Schedule", name)) return false;
        c.schedule = static_cast<Schedule>(name);
        return true;
      case 5:
        return u32(c.bandwidth_limit_kib);
      case 6:
        return u32(c.connections);
      case 7:
        return boolean(c.paused);
      case 8:
        return time_or_null(c.last_backup);
      case 9:
        if (!variant(kLastStatusNames, "LastStatus", name)) return false;
        c.last_status = static_cast<LastStatus>(name);
        return true;
      default:
        return text_or_null(c.last_error);
    }
  }

  bool app_config(AppConfig& c) {
    // The values of keys missing from the file.
    c = AppConfig{};
    c.excludes = default_excludes();
    if (peek() == '[') {
      return elements([&](std::size_t index) {
        if (index >= kFields.size())
          return fail("invalid length " + std::to_string(index + 1) +
                      ", expected struct AppConfig with at most 11 elements");
        return field(c, index);
      });
    }
    if (peek() != '{') return invalid_type("struct AppConfig");
    unsigned seen = 0;
    return fields(kFields, seen, [&](std::size_t index) { return field(c, index); });
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<AppConfig> parse_config(std::string_view text) { return Reader(text).run(); }

}  // namespace zarvo
