#include "net/credentials.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// What a proxy URL's userinfo means, for both transports.
TEST(Credentials, DecodesEachSideOfTheFirstColon) {
  struct Case {
    std::string userinfo;
    Credentials want;
  };
  const Case cases[] = {
      {"u:p%40ss", {"u", "p@ss"}},
      {"u", {"u", ""}},
      {"u:", {"u", ""}},
      {"%3A:x", {":", "x"}},    // an escaped colon belongs to the user name
      {"u:a:b", {"u", "a:b"}},  // only the first literal colon separates
      {"u:p%4", {"u", "p%4"}},  // a bad escape stays as written
      {"u%zz:x%", {"u%zz", "x%"}},
      {"", {"", ""}},
      {":", {"", ""}},
      {"%C3%BC:%FF", {"\xc3\xbc", "\xff"}},  // bytes above 0x7f
      {"dom%5Cops:p%20w", {"dom\\ops", "p w"}},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUserinfo(c.userinfo), c.want) << c.userinfo;
}

TEST(Credentials, OnlyAUrlWithUserinfoHasThem) {
  EXPECT_EQ(urlCredentials(parseUrl("http://proxy:3128").value()), std::nullopt);
  EXPECT_EQ(urlCredentials(parseUrl("http://ops:p%40ss@proxy:3128").value()), (Credentials{"ops", "p@ss"}));
  EXPECT_EQ(urlCredentials(parseUrl("http://@proxy").value()), (Credentials{"", ""}));
}

}  // namespace
}  // namespace korvel
