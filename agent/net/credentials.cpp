#include "net/credentials.h"

namespace korvel {

Credentials decodeUserinfo(std::string_view userinfo) {
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {percentDecoded(userinfo), {}};
  return {percentDecoded(userinfo.substr(0, colon)), percentDecoded(userinfo.substr(colon + 1))};
}

std::optional<Credentials> urlCredentials(const Url& url) {
  if (!url.hasUserinfo) return std::nullopt;
  return decodeUserinfo(url.userinfo);
}

}  // namespace korvel
