/*
 * Tests parse_origin and check_same_origin. parse_origin accepts only https addresses and splits
 * them into a lowered scheme, a host kept as written with only its ASCII letters lowered, and an
 * optional port. Any other address is refused with an error text that gives the rule, then a colon
 * and the whole address. check_same_origin parses both the address and the update server's base,
 * and accepts the address only when scheme, host and port match as parsed. The expected texts are
 * exact, so rewording a rule's message breaks these tests.
 */
#include "zo_launcher/origin.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(ParseOrigin, AcceptsHttpsAndLowersSchemeAndHost) {
  auto o = parse_origin("HTTPS://Updates.Example.COM/a/B?x=Y");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->scheme, "https");
  EXPECT_EQ(o->host, "updates.example.com");
  // With no port written the optional stays empty; it is not filled in with 443.
  EXPECT_FALSE(o->port);
  auto p = parse_origin("https://127.0.0.1:8443");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->host, "127.0.0.1");
  EXPECT_EQ(p->port, 8443);
}

TEST(ParseOrigin, RefusesWithTheRuleText) {
  struct Case {
    std::string_view address;
    std::string_view want;
  };
  // A scheme without the two slashes, as in https:example.com, gives "no host" rather than "no
  // scheme".
  const Case cases[] = {
      {"http://example.com/x", "only https is allowed: http://example.com/x"},
      {"ftp://example.com/x", "only https is allowed: ftp://example.com/x"},
      {"example.com", "no scheme: example.com"},
      {"example.com:443", "no scheme: example.com:443"},
      {"/just/a/path", "no scheme: /just/a/path"},
      {"https://user@example.com/", "user info is not allowed: https://user@example.com/"},
      {"https://user:pw@example.com/", "user info is not allowed: https://user:pw@example.com/"},
      {"https:///path", "no host: https:///path"},
      {"https:example.com", "no host: https:example.com"},
  };
  for (const Case& c : cases) {
    auto o = parse_origin(c.address);
    ASSERT_FALSE(o) << c.address;
    EXPECT_EQ(o.error(), c.want);
  }
  auto bad = parse_origin("https://exa mple.com/");
  ASSERT_FALSE(bad);
  // Only the frame around the brackets is fixed; the URL parser's own message inside them may
  // change.
  EXPECT_TRUE(bad.error().starts_with("not a URL (")) << bad.error();
  EXPECT_TRUE(bad.error().ends_with("): https://exa mple.com/")) << bad.error();
}

// The host is taken as written, only its ASCII letters lowered: a URL parser's normalised
// form of the same address is a different origin.
TEST(ParseOrigin, KeepsTheHostAsWritten) {
  struct Case {
    std::string_view address;
    std::string_view host;
  };
  const Case cases[] = {
      {"https://127.1:8443/x", "127.1"},
      {"https://0x7F.0.0.1/", "0x7f.0.0.1"},
      {"https://ex%41mple.com/", "ex%41mple.com"},
      {"https://[0:0::1]:8443/", "[0:0::1]"},
      {"https://[::FFFF:7f00:1]/", "[::ffff:7f00:1]"},
  };
  for (const Case& c : cases) {
    auto o = parse_origin(c.address);
    ASSERT_TRUE(o) << c.address << ": " << o.error();
    EXPECT_EQ(o->host, c.host) << c.address;
  }
  // The hosts differ as written, so the same machine named in two forms is refused. The message
  // shows the server's scheme and host but leaves out its port 8443.
  auto r = check_same_origin("https://127.1:8443/x", "https://127.0.0.1:8443");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "https://127.1:8443/x is not on the update server https://127.0.0.1");
  EXPECT_TRUE(check_same_origin("https://[::1]:8443/a", "https://[::1]:8443"));
}

TEST(ParseOrigin, AllowsAtSignInPathAndQuery) {
  // An @ after the first slash belongs to the path or query and is not user info.
  EXPECT_TRUE(parse_origin("https://example.com/a@b?c=d@e"));
}

TEST(CheckSameOrigin, TiesAddressesToTheFeedServer) {
  const std::string base = "https://updates.example.com";
  EXPECT_TRUE(check_same_origin("https://updates.example.com/x/y.zip?v=1", base));
  EXPECT_TRUE(check_same_origin("https://UPDATES.example.com/x", base));
  struct Case {
    std::string_view address;
  };
  // Ports are compared as given, so an explicit 443 is refused against a base that names no port.
  for (std::string_view address : {"https://updates.example.com:443/x",
                                   "https://updates.example.com:8443/x", "https://other.example.com/x"}) {
    auto r = check_same_origin(address, base);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error(), std::string(address) + " is not on the update server https://updates.example.com");
  }
  auto r = check_same_origin("https://a.example/x", "https://127.0.0.1:8443");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "https://a.example/x is not on the update server https://127.0.0.1");
}

TEST(CheckSameOrigin, UnusableBaseGivesItsOwnError) {
  // A base that fails to parse gives its own parse error, without the "is not on the update
  // server" frame.
  auto r = check_same_origin("https://example.com/x", "http://example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "only https is allowed: http://example.com");
}

}  // namespace
}  // namespace qlm
