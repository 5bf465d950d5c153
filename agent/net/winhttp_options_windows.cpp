#include "net/winhttp_options_windows.h"

namespace korvel {

std::vector<DWORD> platformProxyAccessTypes() {
  return {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY};
}

DWORD secureProtocols(bool withTls13) {
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (withTls13) protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  return protocols;
}

ProxyAnswer proxyChallengeAnswer(DWORD offeredSchemes, bool urlCredentials) {
  if (urlCredentials) return {WINHTTP_AUTH_SCHEME_BASIC, false};
  if (offeredSchemes & WINHTTP_AUTH_SCHEME_NEGOTIATE) return {WINHTTP_AUTH_SCHEME_NEGOTIATE, true};
  if (offeredSchemes & WINHTTP_AUTH_SCHEME_NTLM) return {WINHTTP_AUTH_SCHEME_NTLM, true};
  return {};
}

}  // namespace korvel
