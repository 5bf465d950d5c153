#include "net/proxy_challenge.h"

#include <vector>

#include "base/text.h"

namespace korvel {

ChallengeAnswer answerChallenge(ProxySource source, ChallengeTarget target, unsigned offeredSchemes,
                                bool urlCredentials) {
  using Kind = ChallengeAnswer::Kind;
  if (target == ChallengeTarget::server || source == ProxySource::none) return {};
  if (source == ProxySource::discovered) {
    // Whatever it asks for: a proxy the network chose gets no account of
    // this machine, and there is no password of ours for it either.
    return {Kind::refused, 0,
            "the proxy found by automatic discovery (WPAD or a PAC file) asks for authentication, and the "
            "machine's credentials go only to a proxy named explicitly: name it with "
            "\"netsh winhttp set proxy <host>:<port>\" (or HTTPS_PROXY)"};
  }
  // A URL's password goes with Basic only (an unreadable challenge is taken
  // as Basic's), and the machine's credentials never stand in for it.
  if (urlCredentials) {
    if (offeredSchemes == 0 || (offeredSchemes & AuthScheme::basic)) {
      return {Kind::urlCredentials, AuthScheme::basic, {}};
    }
    return {};
  }
  if ((offeredSchemes & (AuthScheme::negotiate | AuthScheme::ntlm)) && target == ChallengeTarget::proxyOrServer) {
    return {Kind::refused, 0,
            "the proxy passed on a request for Negotiate or NTLM to a plain-http request, which may be the "
            "server's own, and the machine's credentials go only to the proxy itself: use an https URL, whose "
            "tunnel request only the proxy can answer"};
  }
  if (offeredSchemes & AuthScheme::negotiate) return {Kind::machineCredentials, AuthScheme::negotiate, {}};
  if (offeredSchemes & AuthScheme::ntlm) return {Kind::machineCredentials, AuthScheme::ntlm, {}};
  return {};
}

namespace {

// The entries of a WinHTTP list: apart by ';' or blanks, empty ones dropped.
std::vector<std::string_view> listEntries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ';' || list[i] == ' ' || list[i] == '\t' || list[i] == '\r' || list[i] == '\n') {
      if (i > start) out.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// `text` matched against `pattern`, whose '*' stands for any run of
// characters; both already lower case.
bool globMatches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Splits "host:port", "[v6]:port", "host" or "[v6]" into host and port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return {text, {}};
    std::string_view host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    return {host, rest.starts_with(':') ? rest.substr(1) : std::string_view()};
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

bool bypassMatches(std::string_view entry, const Url& url) {
  const std::string host = lowerAscii(url.host);
  std::string lowered = lowerAscii(entry);
  std::string_view pattern = lowered;
  if (pattern == "<local>") return host.find('.') == std::string::npos && host.find(':') == std::string::npos;
  if (size_t scheme = pattern.find("://"); scheme != std::string_view::npos) {
    if (pattern.substr(0, scheme) != url.scheme) return false;
    pattern.remove_prefix(scheme + 3);
  }
  auto [patternHost, patternPort] = splitHostPort(pattern);
  if (!patternPort.empty() && patternPort != "*" && patternPort != std::to_string(url.effectivePort())) return false;
  return globMatches(patternHost, host);
}

}  // namespace

std::optional<std::string> staticProxyFor(const StaticProxyConfig& config, const Url& url) {
  std::optional<std::string_view> forScheme, forAll;
  for (std::string_view entry : listEntries(config.proxies)) {
    std::optional<std::string> scheme;
    if (size_t equals = entry.find('='); equals != std::string_view::npos) {
      scheme = lowerAscii(entry.substr(0, equals));
      entry.remove_prefix(equals + 1);
    }
    // A proxy is reached over plain http; an entry that says otherwise
    // (socks, https) is not one this transport can use.
    if (size_t sep = entry.find("://"); sep != std::string_view::npos) {
      if (lowerAscii(entry.substr(0, sep)) != "http") continue;
      entry.remove_prefix(sep + 3);
    }
    if (splitHostPort(entry).first.empty()) continue;
    if (scheme && *scheme == url.scheme && !forScheme) forScheme = entry;
    if (!scheme && !forAll) forAll = entry;
  }
  std::optional<std::string_view> chosen = forScheme ? forScheme : forAll;
  if (!chosen) return std::nullopt;
  for (std::string_view entry : listEntries(config.bypass)) {
    if (bypassMatches(entry, url)) return std::nullopt;
  }
  auto [host, port] = splitHostPort(*chosen);
  std::string out;
  if (chosen->starts_with('[')) out += '[';
  out += host;
  if (chosen->starts_with('[')) out += ']';
  out += ':';
  out += port.empty() ? std::string_view("80") : port;
  return out;
}

}  // namespace korvel
