#include <gtest/gtest.h>

#include <set>

#include "WebAccess.h"

namespace {

const char Token[] = "0123456789abcdef0123456789abcdef";

TEST(WebAccess, FreshTokensAreLongHexAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string token;
    ASSERT_EQ(MakeToken(token), "");
    EXPECT_EQ(token.size(), 2 * TokenBytes);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A generated token must also pass the rules for tokens read from files.
    EXPECT_EQ(CheckToken(token), "");
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(WebAccess, TokensFromFilesMustBeLongAndPlain) {
  EXPECT_EQ(CheckToken("abcdefghijklmnop"), "");
  EXPECT_EQ(CheckToken("A-b.c_d~e0123456789"), "");
  EXPECT_NE(CheckToken("short"), "");
  // A semicolon would end the cookie's value early.
  EXPECT_NE(CheckToken("abcdefghijklmnop;x=1"), "");
  EXPECT_NE(CheckToken("abcdefgh ijklmnopq"), "");
  EXPECT_NE(CheckToken(std::string(MaxTokenLength + 1, 'a')), "");
}

TEST(WebAccess, CookieCarriesTheTokenUnderThePortsName) {
  const WebAccess access(Token, 8080, false);
  // Browsers do not separate cookies by port, so the port in the name keeps two servers on one
  // host from overwriting each other's.
  EXPECT_EQ(access.SetCookie(),
            std::string("velstra_web_8080=") + Token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_NE(WebAccess(Token, 8443, true).SetCookie().find("; Secure"), std::string::npos);

  // Name and value must match whole: one more digit, one less, or an x before the name is refused.
  // A wrong value does not end the search, as the last case shows.
  struct Case {
    std::string header;
    bool accepted;
  } const cases[] = {
      {std::string("velstra_web_8080=") + Token, true},
      {std::string("theme=dark; velstra_web_8080=") + Token + "; x=1", true},
      {std::string("velstra_web_8081=") + Token, false},
      {std::string("velstra_web_8080=") + Token + "0", false},
      {std::string("velstra_web_8080=") + std::string(Token).substr(1), false},
      {std::string("xvelstra_web_8080=") + Token, false},
      {"velstra_web_8080=", false},
      {"", false},
      {std::string("velstra_web_8080=wrong; velstra_web_8080=") + Token, true},
  };
  for (const Case& c : cases) EXPECT_EQ(access.CookieMatches(c.header), c.accepted) << c.header;
  EXPECT_TRUE(access.Matches(Token));
  EXPECT_FALSE(access.Matches(""));
}

TEST(WebAccess, OnlyItsOwnNamesAndPortCountAsItsHost) {
  const WebOrigin loopback("127.0.0.1", 8080, false, {"Logs.Example"});
  const WebOrigin v6("::1", 8443, true, {});
  const WebOrigin every("0.0.0.0", 80, false, {});
  struct Case {
    const WebOrigin& origin;
    std::string host;
    bool allowed;
  } const cases[] = {
      {loopback, "127.0.0.1:8080", true},
      {loopback, "localhost:8080", true},
      {loopback, "LOCALHOST:8080", true},
      {loopback, "logs.example:8080", true},
      {loopback, "evil.example:8080", false},
      {loopback, "127.0.0.1:8081", false},
      {loopback, "127.0.0.1", false},
      {loopback, "127.0.0.1:", false},
      {loopback, "127.0.0.1:8080:8080", false},
      {loopback, "127.0.0.2:8080", false},
      {loopback, "localhost.evil.example:8080", false},
      {loopback, "", false},
      {v6, "[::1]:8443", true},
      {v6, "[::1]:443", false},
      {v6, "::1:8443", false},
      {v6, "[localhost]:8443", false},
      // Every address: any address is its own, a name only when allowed.
      {every, "192.0.2.7", true},
      {every, "[2001:db8::1]", true},
      {every, "192.0.2.7:8080", false},
      {every, "evil.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.origin.HostAllowed(c.host), c.allowed) << c.host;

  EXPECT_TRUE(loopback.SameOrigin("127.0.0.1:8080", "http://127.0.0.1:8080", ""));
  EXPECT_TRUE(loopback.SameOrigin("Localhost:8080", "http://localhost:8080", ""));
  EXPECT_TRUE(loopback.SameOrigin("127.0.0.1:8080", "", "http://127.0.0.1:8080/"));
  EXPECT_FALSE(loopback.SameOrigin("127.0.0.1:8080", "https://127.0.0.1:8080", ""));
  EXPECT_FALSE(loopback.SameOrigin("127.0.0.1:8080", "http://localhost:8080", ""));
  // Origin is what counts when it is there.
  EXPECT_FALSE(loopback.SameOrigin("127.0.0.1:8080", "null", "http://127.0.0.1:8080/"));
  EXPECT_FALSE(loopback.SameOrigin("127.0.0.1:8080", "", "http://127.0.0.1:80801/"));
  EXPECT_FALSE(loopback.SameOrigin("127.0.0.1:8080", "", ""));
  EXPECT_TRUE(v6.SameOrigin("[::1]:8443", "https://[::1]:8443", ""));
}

}  // namespace
