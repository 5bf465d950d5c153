#pragma once

// The user name and password a URL carries in its userinfo ("user:password"),
// as both transports hand them to a proxy: the POSIX one in its own
// Proxy-Authorization header, WinHTTP through its proxy credentials.

#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace korvel {

struct Credentials {
  std::string user;
  std::string password;

  bool operator==(const Credentials&) const = default;
};

// Splits `userinfo` at its first literal colon and decodes the "%xx" escapes
// of each side, so "p%40ss" is the password "p@ss" and "%3A" a colon that
// belongs to the user name. Without a colon the password is empty. A '%'
// that does not start an escape stays as it is.
Credentials decodeUserinfo(std::string_view userinfo);

// The credentials of a URL, or nothing when it has no userinfo.
std::optional<Credentials> urlCredentials(const Url& url);

}  // namespace korvel
