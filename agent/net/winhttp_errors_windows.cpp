#include "net/winhttp_errors_windows.h"

#include <winhttp.h>

#include <string>

#include "base/unicode_windows.h"
#include "net/http.h"

namespace korvel {

// WinHTTP's own errors, worded for log lines; the system's message table
// often lacks them.
std::string winhttpErrorText(DWORD code, DWORD secureFlags) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "the connection to the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's response could not be parsed";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL's scheme is not supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: {
      std::string text = "TLS: ";
      if (code == ERROR_WINHTTP_SECURE_INVALID_CA || (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)) {
        text += "certificate signed by an unknown authority";
      } else if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
                 (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)) {
        text += "certificate is not valid for this host name";
      } else if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
                 (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)) {
        text += "certificate has expired or is not yet valid";
      } else if (code == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
                 (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)) {
        text += "certificate has been revoked";
      } else if (code == ERROR_WINHTTP_SECURE_INVALID_CERT ||
                 (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)) {
        text += "certificate is invalid";
      } else {
        text += "secure channel failure";
      }
      return text;
    }
    default: {
      std::string text = windowsErrorText(code);
      return text;
    }
  }
}

Error proxyRefusalError() { return Error("proxyconnect tcp: " + statusText(HTTP_STATUS_PROXY_AUTH_REQ, "")); }

Error winhttpError(std::string_view operation, DWORD code, DWORD secureFlags) {
  return Error(std::string(operation) + ": " + winhttpErrorText(code, secureFlags) + " (error " + std::to_string(code) +
               ")");
}

}  // namespace korvel
