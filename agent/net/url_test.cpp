#include "net/url.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(SplitUrlTest, ComponentsAsWritten) {
  struct Case {
    std::string_view text;
    std::string_view scheme, host, escapedPath, rawQuery, fragment;
    bool hasUserInfo, hasQuery, hasFragment;
  } cases[] = {
      {"https://example.com/a/b", "https", "example.com", "/a/b", "", "", false, false, false},
      {"HTTPS://Example.COM/A", "https", "Example.COM", "/A", "", "", false, false, false},
      {"https://example.com:443/x", "https", "example.com:443", "/x", "", "", false, false, false},
      {"https://example.com:/x", "https", "example.com:", "/x", "", "", false, false, false},
      {"https://example.com.", "https", "example.com.", "", "", "", false, false, false},
      {"https://u:p@example.com/x", "https", "example.com", "/x", "", "", true, false, false},
      {"https://@example.com/x", "https", "example.com", "/x", "", "", true, false, false},
      {"https://a@b@example.com/x", "https", "example.com", "/x", "", "", true, false, false},
      {"https://example.com/x?", "https", "example.com", "/x", "", "", false, true, false},
      {"https://example.com/x?v=2", "https", "example.com", "/x", "v=2", "", false, true, false},
      {"https://example.com/x?a?", "https", "example.com", "/x", "a?", "", false, true, false},
      {"https://example.com/x#", "https", "example.com", "/x", "", "", false, false, true},
      {"https://example.com/x#%41b", "https", "example.com", "/x", "", "Ab", false, false, true},
      {"https://example.com/x?#y", "https", "example.com", "/x", "", "y", false, true, true},
      {"https://example.com/a@b/c", "https", "example.com", "/a@b/c", "", "", false, false, false},
      // Escapes as written stay; an escaped letter is not folded back.
      {"https://example.com/%61b%2Fc", "https", "example.com", "/%61b%2Fc", "", "", false, false, false},
      // Not a valid escaping as written (a blank, a non-ASCII letter): the
      // canonical escaping of the decoded path is used, escapes decoded.
      {"https://example.com/%61 b", "https", "example.com", "/a%20b", "", "", false, false, false},
      {"https://example.com/caf\xc3\xa9", "https", "example.com", "/caf%C3%A9", "", "", false, false, false},
      {"https://example.com/a!b*(c)'", "https", "example.com", "/a!b*(c)'", "", "", false, false, false},
      {"https://[::1]:8443/x", "https", "[::1]:8443", "/x", "", "", false, false, false},
      {"https://example.com", "https", "example.com", "", "", "", false, false, false},
      {"https:///x", "https", "", "/x", "", "", false, false, false},
      {"https:/x", "https", "", "/x", "", "", false, false, false},
      {"", "", "", "", "", "", false, false, false},
      {"//example.com/x", "", "example.com", "/x", "", "", false, false, false},
      {"/downloads/x", "", "", "/downloads/x", "", "", false, false, false},
  };
  for (const auto& c : cases) {
    auto url = splitUrl(c.text);
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->escapedPath(), c.escapedPath) << c.text;
    EXPECT_EQ(url->rawQuery, c.rawQuery) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
    EXPECT_EQ(url->hasUserInfo, c.hasUserInfo) << c.text;
    EXPECT_EQ(url->hasQuery, c.hasQuery) << c.text;
    EXPECT_EQ(url->hasFragment, c.hasFragment) << c.text;
  }
}

TEST(SplitUrlTest, OpaqueFormHasNoHostOrPath) {
  auto url = splitUrl("https:example.com/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->opaque, "example.com/x");
  EXPECT_EQ(url->host, "");
  EXPECT_EQ(url->escapedPath(), "");
}

TEST(SplitUrlTest, RefusesMalformedText) {
  const std::string_view cases[] = {
      "https://example.com/a%",     // escape cut short
      "https://example.com/a%4",    // escape cut short
      "https://example.com/a%zz",   // not hexadecimal
      "https://example.com/x#%g0",  // bad escape in the fragment
      "https://example.com/\x01",   // control character
      "https://example.com/a\x7f",  // DEL
      "https://exa\tmple.com/",     // control character in the host
      std::string_view("https://example.com/\0", 21),
      "https://example.com:443x/",     // port with a letter
      "https://example.com:-1/",       // port with a sign
      "https://exa mple.com/",         // blank in the host
      "https://example%2Ecom/",        // ASCII written as an escape in the host
      "https://exa{mple.com/",         // character a host cannot hold
      "https://[::1/",                 // unclosed IPv6 literal
      "https://[::1]x/",               // text after an IPv6 literal
      "https://us er@example.com/",    // user information with a blank
      "https://us%zzer@example.com/",  // bad escape in user information
      ":no-scheme",                    // ':' first
      "a b:c/d",                       // not a scheme, colon in the first segment
  };
  for (std::string_view text : cases) {
    auto url = splitUrl(text);
    EXPECT_FALSE(url.has_value()) << "accepted " << text;
  }
}

}  // namespace
}  // namespace korvel
