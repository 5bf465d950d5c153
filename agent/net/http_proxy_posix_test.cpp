// Which of the proxy variables wins when both spellings are set.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "net/http_client.h"

namespace korvel {
namespace {

class ProxyEnvironmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(name);
    }
  }
};

TEST_F(ProxyEnvironmentTest, UpperCaseWinsUnlessEmpty) {
  struct Case {
    const char* upper;  // nullptr: unset
    const char* lower;
    std::string expected;
  };
  const Case cases[] = {
      {"http://upper:1", "http://lower:2", "http://upper:1"},
      {nullptr, "http://lower:2", "http://lower:2"},
      {"", "http://lower:2", "http://lower:2"},
      {"http://upper:1", nullptr, "http://upper:1"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upper ? c.upper : "(unset)") + " / " + (c.lower ? c.lower : "(unset)"));
    TearDown();
    if (c.upper) setenv("HTTPS_PROXY", c.upper, 1);
    if (c.lower) setenv("https_proxy", c.lower, 1);
    if (c.upper) setenv("NO_PROXY", c.upper, 1);
    if (c.lower) setenv("no_proxy", c.lower, 1);
    ProxySettings settings = ProxySettings::fromEnvironment();
    EXPECT_EQ(settings.httpsProxy, c.expected);
    EXPECT_EQ(settings.noProxy, c.expected);
    EXPECT_EQ(settings.httpProxy, "");
  }
  setenv("http_proxy", "proxy:3128", 1);
  EXPECT_EQ(ProxySettings::fromEnvironment().httpProxy, "proxy:3128");
}

}  // namespace
}  // namespace korvel
