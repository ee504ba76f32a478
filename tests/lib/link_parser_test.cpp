// The connection link parser: one table of links and what each gives.
#include "lib/commands/link_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zarvo::lib::commands {
namespace {

constexpr const char* kUnrecognized =
    "Unrecognized config format. Expected an sftp:// URL or a setup link.";
constexpr const char* kNoHost = "Could not parse host from URL";

struct Case {
  const char* name;
  std::string input;
  std::variant<ConfigLink, std::string> expected;  // the fields, or the error text
};

TEST(LinkParser, EachLinkGivesItsFieldsOrItsError) {
  const Case cases[] = {
      // sftp:// URLs
      {"user, host, port and path", "sftp://backup@nas:2222/srv/repo",
       ConfigLink{"nas", "backup", 2222, "/srv/repo"}},
      {"no user", "sftp://nas/srv/repo", ConfigLink{"nas", "", 22, "/srv/repo"}},
      {"port without a user stays in the host", "sftp://nas:2222/srv/repo",
       ConfigLink{"nas:2222", "", 22, "/srv/repo"}},
      {"blanks and a line break around it", " \t\nsftp://backup@nas:2222/srv/repo\r\n ",
       ConfigLink{"nas", "backup", 2222, "/srv/repo"}},
      {"Unicode white space around it", "\u3000\u00a0sftp://u@nas/p\u2029",
       ConfigLink{"nas", "u", 22, "/p"}},
      {"no path", "sftp://backup@nas", ConfigLink{"nas", "backup", 22, ""}},
      {"empty port", "sftp://u@nas:/p", ConfigLink{"nas", "u", 22, "/p"}},
      {"port above 65535", "sftp://u@nas:99999/p", ConfigLink{"nas", "u", 22, "/p"}},
      {"port 65535", "sftp://u@nas:65535/p", ConfigLink{"nas", "u", 65535, "/p"}},
      {"port 0", "sftp://u@nas:0/p", ConfigLink{"nas", "u", 0, "/p"}},
      {"port with a plus", "sftp://u@nas:+2222/p", ConfigLink{"nas", "u", 2222, "/p"}},
      {"port with a minus", "sftp://u@nas:-1/p", ConfigLink{"nas", "u", 22, "/p"}},
      {"port with two plus signs", "sftp://u@nas:++22/p", ConfigLink{"nas", "u", 22, "/p"}},
      {"port with other characters", "sftp://u@nas:22a/p", ConfigLink{"nas", "u", 22, "/p"}},
      {"long port with leading zeros", "sftp://u@nas:0000000000023/p",
       ConfigLink{"nas", "u", 23, "/p"}},
      {"second @ belongs to the host", "sftp://a@b@nas/x", ConfigLink{"b@nas", "a", 22, "/x"}},
      {"second : belongs to the port", "sftp://u@nas:22:33/x", ConfigLink{"nas", "u", 22, "/x"}},
      {"path kept as written", "sftp://u@nas/a%20b?c=d#e",
       ConfigLink{"nas", "u", 22, "/a%20b?c=d#e"}},
      {"user not decoded", "sftp://a%40b@nas/x", ConfigLink{"nas", "a%40b", 22, "/x"}},
      // A password in the link is never taken for part of the user.
      {"password after the user dropped", "sftp://u:secret@nas:2222/x",
       ConfigLink{"nas", "u", 2222, "/x"}},
      {"password with a colon dropped", "sftp://u:se:cret@nas/x", ConfigLink{"nas", "u", 22, "/x"}},
      {"empty password dropped", "sftp://u:@nas/x", ConfigLink{"nas", "u", 22, "/x"}},
      {"password without a user dropped", "sftp://:secret@nas/x", ConfigLink{"nas", "", 22, "/x"}},
      {"@ then /", "sftp://u@/x", std::string(kNoHost)},
      {"@ then :", "sftp://u@:22/x", std::string(kNoHost)},
      {"bare prefix", "sftp://", std::string(kNoHost)},
      {"bare prefix with a path", "sftp:///srv", std::string(kNoHost)},
      {"prefix in capitals", "SFTP://u@nas/x", std::string(kUnrecognized)},
      {"shorter than the prefix", "sftp:/", std::string(kUnrecognized)},
      // setup links
      {"dashboard link",
       "example.net/setup?host=sftp.example.net&username=u1&port=23&repo=%2Fbackups%2Fpc",
       ConfigLink{"sftp.example.net", "u1", 23, "/backups/pc"}},
      {"plus and %20 are blanks", "?host=example.net&path=a+b%20c",
       ConfigLink{"example.net", "", 22, "a b c"}},
      {"no host member", "https://example.net/s?user=u1&port=23", std::string(kUnrecognized)},
      {"empty host member", "?host=&user=u1", std::string(kUnrecognized)},
      {"later port overwrites", "?host=h&port=23&port=x", ConfigLink{"h", "", 22, ""}},
      {"plus in the port is a blank", "?host=h&port=+23", ConfigLink{"h", "", 22, ""}},
      {"%2B in the port is a plus", "?host=h&port=%2B23", ConfigLink{"h", "", 23, ""}},
      {"%2B in a value stays a plus", "?host=h&path=a%2Bb", ConfigLink{"h", "", 22, "a+b"}},
      {"bad escapes copied", "?host=h&path=%zz%4", ConfigLink{"h", "", 22, "%zz%4"}},
      {"escaped UTF-8", "?host=h&path=%C3%A9", ConfigLink{"h", "", 22, "\u00e9"}},
      {"escaped invalid byte", "?host=h&path=%FF", ConfigLink{"h", "", 22, "\ufffd"}},
      {"percent before an escape", "?host=h&path=%%41", ConfigLink{"h", "", 22, "%A"}},
      {"lower-case hex", "?host=h&path=%2f%2F", ConfigLink{"h", "", 22, "//"}},
      {"query ends at the next ?", "?host=example.net?user=u1",
       ConfigLink{"example.net", "", 22, ""}},
      {"key in other case is ignored", "?Host=example.net", std::string(kUnrecognized)},
      {"key not decoded", "?h%6Fst=example.net", std::string(kUnrecognized)},
      {"username after user wins", "?host=h&user=a&username=b", ConfigLink{"h", "b", 22, ""}},
      {"user after username wins", "?host=h&username=b&user=a", ConfigLink{"h", "a", 22, ""}},
      {"path after repo wins", "?host=h&repo=/r&path=/p", ConfigLink{"h", "", 22, "/p"}},
      {"empty value overwrites", "?host=h&user=a&user=", ConfigLink{"h", "", 22, ""}},
      {"member without = sets the empty text", "?host=h&user=a&user", ConfigLink{"h", "", 22, ""}},
      {"further = belong to the value", "?host=h&path=a=b=c", ConfigLink{"h", "", 22, "a=b=c"}},
      {"empty members", "?&&host=h&&", ConfigLink{"h", "", 22, ""}},
      {"unknown keys ignored", "?x=1&host=h&port=0", ConfigLink{"h", "", 0, ""}},
      {"sftp URL in front of a query", "sftpx://u@n?host=h", ConfigLink{"h", "", 22, ""}},
      // neither
      {"plain text", "nas.example.net", std::string(kUnrecognized)},
      {"empty", "", std::string("Empty config string")},
      {"only blanks", " \t\r\n\u2003", std::string("Empty config string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ConfigLink> got = parse_config_link(c.input);
    if (const auto* link = std::get_if<ConfigLink>(&c.expected)) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->host, link->host);
      EXPECT_EQ(got->user, link->user);
      EXPECT_EQ(got->port, link->port);
      EXPECT_EQ(got->path, link->path);
    } else {
      ASSERT_FALSE(got.ok()) << got->host;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(LinkParser, ReplyHasItsKeysInAscendingOrder) {
  const Reply reply = parse_config_url(App{}, "sftp://backup@nas:2222/srv/repo");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->dump(), R"({"host":"nas","path":"/srv/repo","port":2222,"user":"backup"})");
  const Reply failed = parse_config_url(App{}, "  ");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Empty config string");
}

}  // namespace
}  // namespace zarvo::lib::commands
