#include "net/winhttp_options_windows.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Wine has no Negotiate or NTLM proxy to meet, so the answer is checked
// as a decision: the machine's credentials only without credentials in the
// proxy URL, and only with the schemes that carry them.
TEST(WinHttpOptions, HowAProxysChallengeIsAnswered) {
  constexpr DWORD basic = WINHTTP_AUTH_SCHEME_BASIC, ntlm = WINHTTP_AUTH_SCHEME_NTLM,
                  negotiate = WINHTTP_AUTH_SCHEME_NEGOTIATE, digest = WINHTTP_AUTH_SCHEME_DIGEST;
  struct Case {
    DWORD offered;
    bool urlCredentials;
    ProxyAnswer want;
  };
  const Case cases[] = {
      {negotiate | ntlm | basic, false, {negotiate, true}},
      {ntlm | basic, false, {ntlm, true}},
      {ntlm, false, {ntlm, true}},
      {basic, false, {}},   // no password of ours to give
      {digest, false, {}},  // nor for Digest
      {0, false, {}},
      {basic, true, {basic, false}},
      {negotiate | ntlm | basic, true, {basic, false}},  // a URL's user and password stand for Basic
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxyChallengeAnswer(c.offered, c.urlCredentials), c.want)
        << std::hex << c.offered << (c.urlCredentials ? " with" : " without") << " credentials in the URL";
  }
}

TEST(WinHttpOptions, TlsOneTwoOrLaterOnly) {
  constexpr DWORD older = WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 |
                          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;
  for (bool withTls13 : {true, false}) {
    const DWORD protocols = secureProtocols(withTls13);
    EXPECT_EQ(protocols & older, 0u) << withTls13;
    EXPECT_TRUE(protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2) << withTls13;
    EXPECT_EQ((protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) != 0, withTls13);
  }
}

TEST(WinHttpOptions, TheMachinesProxyConfigurationTheNewestWayFirst) {
  EXPECT_EQ(platformProxyAccessTypes(),
            (std::vector<DWORD>{WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY}));
}

}  // namespace
}  // namespace korvel
