#include "net/winhttp_options_windows.h"

#include <gtest/gtest.h>

#include "net/proxy_challenge.h"

namespace korvel {
namespace {

// What WinHttpQueryAuthSchemes reports reaches the decision as it is, and
// the scheme the decision picks goes back to WinHTTP as the same scheme.
TEST(WinHttpOptions, SchemesMapBothWays) {
  const std::pair<DWORD, unsigned> pairs[] = {
      {WINHTTP_AUTH_SCHEME_BASIC, AuthScheme::basic},
      {WINHTTP_AUTH_SCHEME_NTLM, AuthScheme::ntlm},
      {WINHTTP_AUTH_SCHEME_NEGOTIATE, AuthScheme::negotiate},
      {WINHTTP_AUTH_SCHEME_DIGEST, AuthScheme::digest},
  };
  DWORD all = 0;
  unsigned allBits = 0;
  for (auto [winhttp, bit] : pairs) {
    EXPECT_EQ(authSchemesFrom(winhttp), bit);
    EXPECT_EQ(winhttpAuthScheme(bit), winhttp);
    all |= winhttp;
    allBits |= bit;
  }
  EXPECT_EQ(authSchemesFrom(all | WINHTTP_AUTH_SCHEME_PASSPORT), allBits);
  EXPECT_EQ(winhttpAuthScheme(0), 0u);
}

// The machine's credentials are never sent at LOW, which would give them
// to any server that asks after the proxy let the request through; MEDIUM,
// Microsoft's recommended level, is the fallback.
TEST(WinHttpOptions, TheMachinesCredentialsNeverAtTheLowLevel) {
  const std::vector<DWORD> levels = machineCredentialLogonLevels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back(), static_cast<DWORD>(WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM));
  for (DWORD level : levels) {
    EXPECT_NE(level, static_cast<DWORD>(WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW));
    EXPECT_NE(level, static_cast<DWORD>(WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH));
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
