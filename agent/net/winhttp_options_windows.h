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
// automatic proxy configuration (a PAC file, WPAD) when its static one names
// no proxy: WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1 and later),
// then WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, which older systems take instead.
// Whatever such a session finds, the network chose.
std::vector<DWORD> platformProxyAccessTypes();

// The TLS versions a session allows: 1.2 and 1.3, or 1.2 alone where the
// system refuses the flag for 1.3 (`withTls13` false, the second try).
// Never anything older, as on the POSIX transport.
DWORD secureProtocols(bool withTls13);

// The challenge schemes WinHttpQueryAuthSchemes reports, as AuthScheme
// bits (proxy_challenge.h), and one of those bits as WinHTTP's scheme.
unsigned authSchemesFrom(DWORD winhttpSchemes);
DWORD winhttpAuthScheme(unsigned scheme);

// The automatic logon levels tried, in order, on the one request that
// answers a named proxy's Negotiate or NTLM challenge with the machine's
// credentials: PROXY_ONLY, which newer WinHTTPs know and which lets them go
// to the proxy alone, then MEDIUM, the level Microsoft recommends, which
// also keeps them from the server behind the proxy: WinHTTP counts as
// intranet what the session's bypass list names, and the transport gives
// its proxy sessions none. Never LOW, which would hand them to any
// server that asks. Every other request runs at HIGH: no automatic logon.
std::vector<DWORD> machineCredentialLogonLevels();

}  // namespace korvel
