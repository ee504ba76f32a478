// The reader of config.json: the record's rules (which members, of which types and ranges)
// over the pull reader of strict JSON, with a description of the first fault that names its
// line and column.
#include <array>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/json_pull.h"

namespace zarvo {
namespace {

// The order of these names is the case number in field(), the position in the array form, and the
// bit in the `seen` mask. All three must stay in step, and eleven bits fit in an unsigned.
constexpr std::array<std::string_view, 11> kFields = {
    "configured",  "connection", "folders",     "excludes",    "schedule",  "bandwidth_limit_kib",
    "connections", "paused",     "last_backup", "last_status", "last_error"};
// Each position matches a case in connection_field and the array form's element order.
constexpr std::array<std::string_view, 4> kConnectionFields = {"host", "user", "port", "path"};

// Returns the position of name, or -1 for a name not in the list, which callers treat as an
// unknown key or variant.
template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// Joins the names in backquotes: {"a", "b"} gives "`a`, `b`", for the list of expected names in a
// fault.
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

// Reads one AppConfig from the text, field by field.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : j_(text) {}

  // Returns a value only when the whole text is one record, with only whitespace after it. The
  // trailing check runs only after a successful read, so the first fault is the one reported.
  Result<AppConfig> run() {
    AppConfig config;
    j_.skip_ws();
    if (app_config(config)) {
      j_.skip_ws();
      if (!j_.at_end()) j_.fail("trailing characters");
    }
    if (j_.error()) return make_error(*j_.error());
    return config;
  }

 private:
  // Only a leading 't' or 'f' counts as a boolean attempt. literal checks the rest, so "tru" fails
  // as a truncated value rather than as a wrong type.
  bool boolean(bool& out) {
    if (j_.peek() == 't' || j_.peek() == 'f') {
      out = j_.peek() == 't';
      return j_.literal(out ? "true" : "false");
    }
    return j_.invalid_type("a boolean");
  }

  bool text(std::string& out) {
    if (j_.peek() == '"') return j_.string(out);
    return j_.invalid_type("a string");
  }

  // Clearing matters: app_config starts excludes at default_excludes(), and a list in the file
  // replaces those defaults instead of adding to them.
  bool text_list(std::vector<std::string>& out) {
    if (j_.peek() != '[') return j_.invalid_type("a sequence");
    out.clear();
    return j_.elements([&](std::size_t) {
      out.emplace_back();
      return text(out.back());
    });
  }

  // Negative lexemes skip the loop and fail as invalid values, while fractions and exponents fail
  // as invalid types. The loop stops once the running value passes max, so out*10 never exceeds
  // the 64-bit range. With max 65535 and "70000", the fifth digit gives 70000 and the read fails.
  bool unsigned_int(std::uint64_t max, std::string_view type, std::uint64_t& out) {
    if (!j_.at_number()) return j_.invalid_type(type);
    std::string_view lexeme;
    JsonPull::NumberKind kind;
    if (!j_.number(lexeme, kind)) return false;
    const std::string digits(lexeme.substr(0, kShownBytes));
    if (kind == JsonPull::NumberKind::kFraction)
      return j_.fail("invalid type: floating point `" + digits + "`, expected " +
                     std::string(type));
    bool fits = kind == JsonPull::NumberKind::kUnsigned;
    out = 0;
    for (const char d : lexeme) {
      if (!fits) break;
      out = out * 10 + static_cast<std::uint64_t>(d - '0');
      fits = out <= max;
    }
    if (!fits)
      return j_.fail("invalid value: integer `" + digits + "`, expected " + std::string(type));
    return true;
  }

  bool u32(std::uint32_t& out) {
    std::uint64_t v;
    if (!unsigned_int(0xFFFFFFFFu, "u32", v)) return false;
    // unsigned_int has already bounded v by 0xFFFFFFFF, so the cast keeps the value.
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
        return j_.fail("unknown variant " + shown(name) + ", expected one of " + one_of(names));
      return true;
    };
    // A bare string selects a variant by name. The object form {"name": null} must hold exactly
    // that one key with a null value; a second key fails at "expected `}`".
    if (j_.peek() == '"') return j_.string(name) && lookup();
    if (j_.peek() != '{') return j_.invalid_type("enum " + std::string(type));
    if (!j_.enter()) return false;
    j_.advance();
    j_.skip_ws();
    if (j_.peek() != '"')
      return j_.fail(j_.peek() < 0 ? "EOF while parsing an object"
                                   : "expected a variant name of enum " + std::string(type));
    if (!j_.string(name) || !lookup()) return false;
    j_.skip_ws();
    if (j_.peek() != ':')
      return j_.fail(j_.peek() < 0 ? "EOF while parsing an object" : "expected `:`");
    j_.advance();
    j_.skip_ws();
    if (j_.peek() != 'n') return j_.invalid_type("unit variant");
    if (!j_.literal("null")) return false;
    j_.skip_ws();
    if (j_.peek() != '}')
      return j_.fail(j_.peek() < 0 ? "EOF while parsing an object" : "expected `}`");
    j_.advance();
    j_.leave();
    return true;
  }

  // null clears the time. A string that parse_rfc3339 rejects is quoted in the fault, cut to
  // kShownBytes.
  bool time_or_null(std::optional<UtcTime>& out) {
    if (j_.peek() == 'n') {
      out.reset();
      return j_.literal("null");
    }
    if (j_.peek() != '"') return j_.invalid_type("an RFC 3339 date and time or null");
    std::string value;
    if (!j_.string(value)) return false;
    out = parse_rfc3339(value);
    if (!out)
      return j_.fail("invalid value: string " + shown(value) +
                     ", expected an RFC 3339 date and time");
    return true;
  }

  bool text_or_null(std::optional<std::string>& out) {
    if (j_.peek() == 'n') {
      out.reset();
      return j_.literal("null");
    }
    if (j_.peek() != '"') return j_.invalid_type("a string or null");
    out.emplace();
    return j_.string(*out);
  }

  // An object's members: a key among `names` is read by `on_field(index)`, once at most; any
  // other key is skipped with its value. `seen` gets the bit of each field read.
  template <std::size_t N, typename F>
  bool fields(const std::array<std::string_view, N>& names, unsigned& seen, F&& on_field) {
    // Unknown keys are skipped, but their values must still be well formed. A repeated known key
    // fails at key_end, just after its closing quote, so {"paused":true,"paused":false} is refused
    // at the second key.
    return j_.members([&](const std::string& key, std::size_t key_end) {
      const int index = index_of(names, key);
      if (index < 0) return j_.skip_value();
      if (seen & (1u << index)) return j_.fail("duplicate field " + shown(key), key_end);
      seen |= 1u << index;
      return on_field(static_cast<std::size_t>(index));
    });
  }

  // The default case stands for path (index 3). Both callers pass only indices below four.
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

  // The array form takes exactly four elements in order. A fifth fails as length 5, and fewer fail
  // after the list with their count.
  bool connection(Connection& out) {
    if (j_.peek() == '[') {
      std::size_t count = 0;
      const bool ok = j_.elements(
          [&](std::size_t index) {
            if (index >= kConnectionFields.size())
              return j_.fail("invalid length " + std::to_string(index + 1) +
                             ", expected struct Connection with 4 elements");
            return connection_field(out, index);
          },
          &count);
      if (!ok) return false;
      if (count < kConnectionFields.size())
        return j_.fail("invalid length " + std::to_string(count) +
                       ", expected struct Connection with 4 elements");
      return true;
    }
    if (j_.peek() != '{') return j_.invalid_type("struct Connection");
    unsigned seen = 0;
    out.port = 22;  // the one member that may be missing
    if (!fields(kConnectionFields, seen,
                [&](std::size_t index) { return connection_field(out, index); }))
      return false;
    // host, user and path, at positions 0, 1 and 3, must be present in the object form; only port
    // may be left out.
    for (const int required : {0, 1, 3})
      if (!(seen & (1u << required)))
        return j_.fail("missing field `" + std::string(kConnectionFields[required]) + "`");
    return true;
  }

  // For schedule and last_status, the variant index is cast straight to the enum, so each name
  // list's order must match the enum's values.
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
    // The array form may stop early, leaving later members at their defaults, so [] gives a full
    // default record. It may not go past eleven elements. The object form has no required members.
    if (j_.peek() == '[') {
      return j_.elements([&](std::size_t index) {
        if (index >= kFields.size())
          return j_.fail("invalid length " + std::to_string(index + 1) +
                         ", expected struct AppConfig with at most 11 elements");
        return field(c, index);
      });
    }
    if (j_.peek() != '{') return j_.invalid_type("struct AppConfig");
    unsigned seen = 0;
    return fields(kFields, seen, [&](std::size_t index) { return field(c, index); });
  }

  JsonPull j_;
};

}  // namespace

// Each call reads with a fresh reader, so no fault or depth carries over between calls.
Result<AppConfig> parse_config(std::string_view text) { return RecordReader(text).run(); }

}  // namespace zarvo
