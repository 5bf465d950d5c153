#pragma once

// The choices the WinHTTP transport makes about proxies, authentication and
// TLS, as plain functions so tests can check them: Wine shows neither a
// machine proxy configuration, nor Negotiate or NTLM, nor which TLS
// versions Windows would allow.

#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <vector>

namespace korvel {

// The access types tried, in order, for a session that uses the machine's
// own WinHTTP proxy configuration ("netsh winhttp set proxy", a PAC file,
// WPAD): WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1 and later), then
// WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, which older systems take instead.
std::vector<DWORD> platformProxyAccessTypes();

// The TLS versions a session allows: 1.2 and 1.3, or 1.2 alone where the
// system refuses the flag for 1.3 (`withTls13` false, the second try).
// Never anything older, as on the POSIX transport.
DWORD secureProtocols(bool withTls13);

// How a proxy's challenge (407) is answered, from the schemes it offers
// (WinHttpQueryAuthSchemes) and whether the proxy's URL holds a user name
// and password: those credentials go with Basic and nothing else; without
// them the machine's own credentials go with Negotiate, else NTLM (the
// account's logon, never a password of the agent's). 0: not answered.
struct ProxyAnswer {
  DWORD scheme = 0;
  bool defaultCredentials = false;
  bool operator==(const ProxyAnswer&) const = default;
};
ProxyAnswer proxyChallengeAnswer(DWORD offeredSchemes, bool urlCredentials);

}  // namespace korvel
