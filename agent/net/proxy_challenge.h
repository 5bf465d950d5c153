#pragma once

// Who gets the machine's own credentials. A proxy that asks for Negotiate
// or NTLM can be answered with the logged-on account (for the Windows
// service, the computer account), which Active Directory accepts from
// whoever relays it: so they go only to a proxy an administrator named, and
// never to a server. These are the decisions the WinHTTP transport makes,
// kept free of WinHTTP so every platform's tests check them: where the
// machine's static proxy configuration sends a request, and how a challenge
// is answered given where its proxy came from.

#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace korvel {

// Where the proxy that carries a request came from.
enum class ProxySource {
  none,           // a direct connection: a 407 here is not a proxy's
  variable,       // HTTPS_PROXY or HTTP_PROXY
  machineStatic,  // WinHTTP's static configuration ("netsh winhttp set proxy")
  discovered,     // chosen by the network: WPAD, a PAC file, the system's automatic proxy
};

// Who asked. A 401 is the server's. A 407 is the proxy's own only when it
// answers the tunnel request (CONNECT) of an https request, before the TLS
// session with the server exists; inside the tunnel it is the server's,
// and to a plain-http request it may be the server's, passed on by the
// proxy (proxyOrServer).
enum class ChallengeTarget { server, proxy, proxyOrServer };

// The schemes a challenge offers, as bits.
struct AuthScheme {
  static constexpr unsigned basic = 1;
  static constexpr unsigned ntlm = 2;
  static constexpr unsigned negotiate = 4;
  static constexpr unsigned digest = 8;
};

// How one challenge is answered.
struct ChallengeAnswer {
  enum class Kind {
    none,                // not answered: the status goes back to the client
    urlCredentials,      // the proxy URL's user name and password, with Basic
    machineCredentials,  // the logged-on account, with `scheme` (Negotiate, else NTLM)
    refused,             // not answered, and the request fails with `reason`
  };
  Kind kind = Kind::none;
  unsigned scheme = 0;  // one of AuthScheme, for the two kinds that answer
  std::string reason;   // for refused: why, and what the operator can do

  bool operator==(const ChallengeAnswer&) const = default;
};

// The answer to a challenge from `target` offering `offeredSchemes`, through
// a proxy from `source` whose URL holds credentials (`urlCredentials`) or
// not. A server's challenge is never answered, nor a 407 on a direct
// connection. A URL's credentials go with Basic and nothing else (a
// challenge without Basic is not answered). The machine's credentials go
// only to a proxy named in a variable or in WinHTTP's static configuration,
// only with Negotiate or NTLM, and only for a 407 that is surely the
// proxy's: one that may be the server's fails the request with the reason.
// A proxy that the network chose is answered with nothing: its 407 fails
// the request with a reason that says to name the proxy.
ChallengeAnswer answerChallenge(ProxySource source, ChallengeTarget target, unsigned offeredSchemes,
                                bool urlCredentials);

// WinHTTP's static proxy configuration, as WinHttpGetDefaultProxyConfiguration
// reads what "netsh winhttp set proxy" wrote: a list of proxies
// ("proxy:3128", or per scheme "http=p1:80;https=p2:443"; entries apart by
// ';' or blanks) and a bypass list ("<local>;*.corp.example;10.*").
struct StaticProxyConfig {
  std::string proxies;  // empty: no proxy named
  std::string bypass;
};

// The proxy ("host:port", 80 when no port is written) that `config` names
// for a request to `url`, or nothing for a direct connection: no proxy for
// the URL's scheme (an entry for it by name wins over one without a
// scheme), or a bypass entry that matches. A bypass entry is "<local>" (any
// host without a dot) or a host pattern with '*' wildcards, optionally with
// a scheme before it and a port after it, compared without regard to case.
std::optional<std::string> staticProxyFor(const StaticProxyConfig& config, const Url& url);

}  // namespace korvel
