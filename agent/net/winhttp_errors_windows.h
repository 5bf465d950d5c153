#pragma once

// WinHTTP's errors worded for log lines, as the POSIX transport words its
// own where the two meet: the text of a WinHTTP error code (with the
// certificate problems a secure failure reported), and a proxy's refusal
// to open a tunnel.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// The words for a WinHTTP error code; `secureFlags` are the certificate
// problems WINHTTP_CALLBACK_STATUS_SECURE_FAILURE reported with it.
std::string winhttpErrorText(DWORD code, DWORD secureFlags);

// "<operation>: <the words for code> (error <code>)".
Error winhttpError(std::string_view operation, DWORD code, DWORD secureFlags = 0);

// A proxy that refused to open the tunnel: worded as the POSIX transport
// words it, so an operator looks at the proxy's credentials, not at TLS.
Error proxyRefusalError();

}  // namespace korvel
