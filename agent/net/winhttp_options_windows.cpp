#include "net/winhttp_options_windows.h"

#include "net/proxy_challenge.h"

namespace korvel {

std::vector<DWORD> platformProxyAccessTypes() {
  return {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY};
}

DWORD secureProtocols(bool withTls13) {
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (withTls13) protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  return protocols;
}

unsigned authSchemesFrom(DWORD winhttpSchemes) {
  unsigned out = 0;
  if (winhttpSchemes & WINHTTP_AUTH_SCHEME_BASIC) out |= AuthScheme::basic;
  if (winhttpSchemes & WINHTTP_AUTH_SCHEME_NTLM) out |= AuthScheme::ntlm;
  if (winhttpSchemes & WINHTTP_AUTH_SCHEME_NEGOTIATE) out |= AuthScheme::negotiate;
  if (winhttpSchemes & WINHTTP_AUTH_SCHEME_DIGEST) out |= AuthScheme::digest;
  return out;
}

DWORD winhttpAuthScheme(unsigned scheme) {
  switch (scheme) {
    case AuthScheme::basic: return WINHTTP_AUTH_SCHEME_BASIC;
    case AuthScheme::ntlm: return WINHTTP_AUTH_SCHEME_NTLM;
    case AuthScheme::negotiate: return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    case AuthScheme::digest: return WINHTTP_AUTH_SCHEME_DIGEST;
    default: return 0;
  }
}

std::vector<DWORD> machineCredentialLogonLevels() {
  // Not in every SDK's winhttp.h; a WinHTTP that does not know it refuses it.
  constexpr DWORD proxyOnly = 3;  // WINHTTP_AUTOLOGON_SECURITY_LEVEL_PROXY_ONLY
  return {proxyOnly, WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM};
}

}  // namespace korvel
