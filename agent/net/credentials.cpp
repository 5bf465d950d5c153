#include "net/credentials.h"

#include "base/text.h"

namespace korvel {

namespace {

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Credentials decodeUserinfo(std::string_view userinfo) {
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {percentDecoded(userinfo), {}};
  return {percentDecoded(userinfo.substr(0, colon)), percentDecoded(userinfo.substr(colon + 1))};
}

std::optional<Credentials> urlCredentials(const HttpUrl& url) {
  if (!url.hasUserinfo) return std::nullopt;
  return decodeUserinfo(url.userinfo);
}

}  // namespace korvel
