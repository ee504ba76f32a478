#include "lib/commands/link_parser.h"

#include <optional>

#include "common/text.h"

namespace zarvo::lib::commands {

namespace {

constexpr std::string_view kSftpPrefix = "sftp://";
constexpr std::string_view kUnrecognized =
    "Unrecognized config format. Expected an sftp:// URL or a setup link.";

// A decimal number from 0 to 65535 with at most one leading "+"; anything else is 22.
std::uint16_t port_or_default(std::string_view text) {
  // Every malformed or overlarge port falls back to this, and so does an empty one.
  constexpr std::uint16_t kDefault = 22;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint32_t value = 0;
  for (const char c : text) {
    // For example "+2222" gives 2222, while "-1", "22a", "" and "70000" all give 22; the check
    // after each digit keeps `value` small.
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return kDefault;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Everything after the first "/" is the path, exactly as written; the port is split off only
// when the authority names a user.
Result<ConfigLink> parse_sftp_url(std::string_view rest) {
  ConfigLink link;
  // With no slash, `substr(0, npos)` keeps the whole rest as the authority and the path stays
  // empty.
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) link.path = std::string(rest.substr(slash));
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    // A password written into the link ("user:password@") is dropped: it is no part of the
    // user name, which setup stores in the clear.
    const std::string_view userinfo = authority.substr(0, at);
    // For "bob:pw@host:2222/srv", this gives user "bob", host "host", port 2222 and path "/srv";
    // without a colon the whole userinfo is the user.
    link.user = std::string(userinfo.substr(0, userinfo.find(':')));
    const std::string_view hostport = authority.substr(at + 1);
    const std::size_t colon = hostport.find(':');
    link.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) link.port = port_or_default(hostport.substr(colon + 1));
  } else {
    link.host = std::string(authority);
  }
  if (link.host.empty()) return make_error("Could not parse host from URL");
  return link;
}

// The members of the query after the first "?", up to the next "?"; later members overwrite
// earlier ones.
Result<ConfigLink> parse_setup_link(std::string_view text) {
  const std::size_t question = text.find('?');
  if (question == std::string_view::npos) return make_error(std::string(kUnrecognized));
  std::string_view query = text.substr(question + 1);
  // A second `?` ends the query, so "a?host=x?host=y" reads only "host=x".
  query = query.substr(0, query.find('?'));

  ConfigLink link;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view member = query.substr(0, amp);
    const std::size_t eq = member.find('=');
    const std::string_view key = member.substr(0, eq);
    // A member without `=` gets an empty value, so "host" alone leaves the host empty.
    std::string value(eq == std::string_view::npos ? std::string_view() : member.substr(eq + 1));
    // Plus signs become spaces before decoding, so an encoded "%2B" survives as a literal plus.
    for (char& c : value)
      if (c == '+') c = ' ';
    value = percent_decode(value);
    // Unknown keys are ignored; "username" and "repo" are accepted as other names for user and
    // path.
    if (key == "host") {
      link.host = std::move(value);
    } else if (key == "user" || key == "username") {
      link.user = std::move(value);
    } else if (key == "port") {
      link.port = port_or_default(value);
    } else if (key == "path" || key == "repo") {
      link.path = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (link.host.empty()) return make_error(std::string(kUnrecognized));
  return link;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must exist, so a trailing "%4" is copied unchanged, as is "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto high = hex_value(text[i + 1]);
      const auto low = hex_value(text[i + 2]);
      if (high && low) {
        // For example "%2F" gives 2*16+15 = 47, which is '/'.
        bytes.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8_lossy(bytes);
}

Result<ConfigLink> parse_config_link(std::string_view text) {
  // Leading and trailing whitespace is dropped before the prefix test, so a pasted link with a
  // newline still matches.
  const std::string_view trimmed = trim_ws(text);
  if (trimmed.empty()) return make_error("Empty config string");
  if (trimmed.starts_with(kSftpPrefix)) return parse_sftp_url(trimmed.substr(kSftpPrefix.size()));
  return parse_setup_link(trimmed);
}

// The app handle is unused; parsing depends only on the text.
Reply parse_config_url(const App&, const std::string& url) {
  const Result<ConfigLink> link = parse_config_link(url);
  if (!link) return make_error(link.error());
  Json reply = Json::object();
  reply["host"] = link->host;
  reply["path"] = link->path;
  reply["port"] = link->port;
  reply["user"] = link->user;
  return reply;
}

}  // namespace zarvo::lib::commands
