#include "net/proxy_challenge.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Kind = ChallengeAnswer::Kind;
using enum ProxySource;
constexpr unsigned basic = AuthScheme::basic, ntlm = AuthScheme::ntlm, negotiate = AuthScheme::negotiate,
                   digest = AuthScheme::digest;

// The machine's account goes to a proxy someone named and to nobody else:
// not to one the network chose, not to a server, not on a direct
// connection, and never in place of a URL's own password.
TEST(ProxyChallengeTest, TheMachinesCredentialsOnlyForANamedProxy) {
  struct Case {
    ProxySource source;
    ChallengeTarget target;
    unsigned offered;
    bool urlCredentials;
    Kind want;
    unsigned scheme;
  };
  const auto proxy = ChallengeTarget::proxy, server = ChallengeTarget::server, relayed = ChallengeTarget::proxyOrServer;
  const Case cases[] = {
      {machineStatic, proxy, negotiate | ntlm | basic, false, Kind::machineCredentials, negotiate},
      {machineStatic, proxy, ntlm | basic, false, Kind::machineCredentials, ntlm},
      {variable, proxy, negotiate, false, Kind::machineCredentials, negotiate},
      {variable, proxy, ntlm, false, Kind::machineCredentials, ntlm},
      // No password of ours for Basic or Digest.
      {machineStatic, proxy, basic, false, Kind::none, 0},
      {variable, proxy, digest, false, Kind::none, 0},
      {variable, proxy, 0, false, Kind::none, 0},
      // A URL's user name and password stand for Basic, whatever is offered.
      {variable, proxy, basic, true, Kind::urlCredentials, basic},
      {variable, proxy, negotiate | ntlm | basic, true, Kind::urlCredentials, basic},
      {variable, proxy, 0, true, Kind::urlCredentials, basic},  // a challenge WinHTTP could not read
      // Without Basic, a URL's password is not answered with, and the
      // machine's account does not stand in for it.
      {variable, proxy, negotiate | ntlm, true, Kind::none, 0},
      // Chosen by the network: refused, with or without Negotiate.
      {discovered, proxy, negotiate | ntlm, false, Kind::refused, 0},
      {discovered, proxy, ntlm, false, Kind::refused, 0},
      {discovered, proxy, basic, false, Kind::refused, 0},
      // A server's challenge goes back to the client, through any proxy (a
      // 407 inside an https tunnel included).
      {machineStatic, server, negotiate | ntlm, false, Kind::none, 0},
      {variable, server, negotiate, false, Kind::none, 0},
      {variable, server, basic, true, Kind::none, 0},
      {discovered, server, ntlm, false, Kind::none, 0},
      {none, server, negotiate, false, Kind::none, 0},
      // A 407 to a plain-http request may be the server's, passed on: the
      // machine's credentials are refused, a URL's password still goes.
      {machineStatic, relayed, negotiate | ntlm, false, Kind::refused, 0},
      {variable, relayed, ntlm, false, Kind::refused, 0},
      {variable, relayed, basic, true, Kind::urlCredentials, basic},
      {variable, relayed, basic, false, Kind::none, 0},
      {discovered, relayed, negotiate, false, Kind::refused, 0},
      {none, relayed, negotiate, false, Kind::none, 0},
      // A 407 on a direct connection did not come from a proxy.
      {none, proxy, negotiate | ntlm, false, Kind::none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << static_cast<int>(c.source) << " target "
                                    << static_cast<int>(c.target) << " offered " << c.offered
                                    << (c.urlCredentials ? " with" : " without") << " URL credentials");
    const ChallengeAnswer answer = answerChallenge(c.source, c.target, c.offered, c.urlCredentials);
    EXPECT_EQ(answer.kind, c.want);
    EXPECT_EQ(answer.scheme, c.scheme);
    EXPECT_EQ(answer.reason.empty(), c.want != Kind::refused);
  }
}

// The refusal is what the operator reads in the log: it says why and what
// to do.
TEST(ProxyChallengeTest, TheRefusalSaysToNameTheProxy) {
  const ChallengeAnswer answer = answerChallenge(discovered, ChallengeTarget::proxy, negotiate, false);
  EXPECT_NE(answer.reason.find("automatic discovery"), std::string::npos) << answer.reason;
  EXPECT_NE(answer.reason.find("netsh winhttp set proxy"), std::string::npos) << answer.reason;
}

TEST(ProxyChallengeTest, WhereTheStaticConfigurationSendsARequest) {
  struct Case {
    std::string proxies;
    std::string bypass;
    std::string url;
    std::string want;  // empty: direct
  };
  const Case cases[] = {
      {"proxy:3128", "", "https://api.korvel.example/", "proxy:3128"},
      {"proxy:3128", "", "http://api.korvel.example/", "proxy:3128"},
      {"proxy", "", "https://api.korvel.example/", "proxy:80"},
      {"http://proxy:3128", "", "https://api.korvel.example/", "proxy:3128"},
      {"[fd00::1]:3128", "", "https://api.korvel.example/", "[fd00::1]:3128"},
      {"", "", "https://api.korvel.example/", ""},
      {" ; ", "", "https://api.korvel.example/", ""},
      // Per scheme: the entry for the URL's scheme wins over a general one.
      {"http=p1:80;https=p2:443", "", "https://api.korvel.example/", "p2:443"},
      {"http=p1:80;https=p2:443", "", "http://api.korvel.example/", "p1:80"},
      {"http=p1:80", "", "https://api.korvel.example/", ""},
      {"all:8080 https=p2:443", "", "https://api.korvel.example/", "p2:443"},
      {"HTTPS=p2:443;all:8080", "", "http://api.korvel.example/", "all:8080"},
      // Nothing this transport speaks to.
      {"socks=s:1080", "", "https://api.korvel.example/", ""},
      {"https://secure-proxy:443", "", "https://api.korvel.example/", ""},
      // Bypass entries.
      {"proxy:3128", "<local>", "https://intranet/", ""},
      {"proxy:3128", "<local>", "https://api.korvel.example/", "proxy:3128"},
      {"proxy:3128", "*.korvel.example", "https://API.Korvel.Example/", ""},
      {"proxy:3128", "*.korvel.example", "https://korvel.example/", "proxy:3128"},
      {"proxy:3128", "api.korvel.example", "https://api.korvel.example/", ""},
      {"proxy:3128", "other.example;  10.*", "https://10.1.2.3/", ""},
      {"proxy:3128", "other.example;10.*", "https://11.1.2.3/", "proxy:3128"},
      {"proxy:3128", "api.korvel.example:443", "https://api.korvel.example/", ""},
      {"proxy:3128", "api.korvel.example:8443", "https://api.korvel.example/", "proxy:3128"},
      {"proxy:3128", "https://api.korvel.example", "https://api.korvel.example/", ""},
      {"proxy:3128", "http://api.korvel.example", "https://api.korvel.example/", "proxy:3128"},
      {"proxy:3128", "*korvel*", "https://api.korvel.example/", ""},
      {"proxy:3128", "korvel", "https://api.korvel.example/", "proxy:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " with proxies \"" + c.proxies + "\" bypass \"" + c.bypass + "\"");
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(staticProxyFor({c.proxies, c.bypass}, *url).value_or(""), c.want);
  }
}

}  // namespace
}  // namespace korvel
