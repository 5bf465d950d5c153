#include "net/http.h"

#include <algorithm>

#include "base/text.h"

namespace korvel {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error parseError(std::string_view text, std::string_view reason) {
  return Error("parse " + quote(redactedUrlText(text)) + ": " + std::string(reason));
}

// Percent escapes must be complete: "%4" or "%zz" is malformed.
std::optional<std::string> badEscape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return std::string(text.substr(i, 3));
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return std::string(text.substr(i, 3));
  }
  return std::nullopt;
}

// Bytes that cannot stand on a request line (blanks and non-ASCII bytes) and
// the few ASCII characters a path never carries unescaped.
std::string escapeForWire(std::string_view text, bool isPath) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool escape = b <= 0x20 || b >= 0x7F;
    if (isPath && std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) escape = true;
    if (escape) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Characters allowed in a host name as written: letters, digits, the
// unreserved and sub-delimiter characters, and percent escapes.
bool validHostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // internationalised names pass through
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// A URL or a reference taken apart (scheme optional).
struct Parts {
  std::string scheme;
  bool hasAuthority = false;
  std::string userinfo;
  bool hasUserinfo = false;
  std::string host;
  std::string port;
  std::string path;  // for an opaque URL ("mailto:x"), the opaque part
  std::string query;
  bool hasQuery = false;
  std::string fragment;
  bool hasFragment = false;
};

Result<Parts> parseParts(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return fail(parseError(text, "invalid control character in URL"));
  }
  Parts p;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    p.hasFragment = true;
    rest = rest.substr(0, hash);
    // A fragment holding '@' is more likely a password with an unescaped
    // '#' in it: its escape is not shown then.
    if (auto bad = badEscape(p.fragment)) {
      bool secret = p.fragment.find('@') != std::string::npos;
      return fail(parseError(text, secret ? "invalid URL escape" : "invalid URL escape " + quote(*bad)));
    }
  }
  // The scheme: a letter followed by letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(parseError(text, "missing protocol scheme"));
      p.scheme = lowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    p.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!p.scheme.empty() && !rest.starts_with('/')) {
    p.path = std::string(rest);  // opaque
    return p;
  }
  if (p.scheme.empty()) {
    // A relative reference: a colon in the first segment would read as a scheme.
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail(parseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    p.hasAuthority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      p.userinfo = std::string(authority.substr(0, at));
      p.hasUserinfo = true;
      authority = authority.substr(at + 1);
      // The escape is not shown: it is part of a password.
      if (badEscape(p.userinfo)) return fail(parseError(text, "invalid URL escape in user information"));
    }
    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return fail(parseError(text, "missing ']' in host"));
      std::string_view after = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!after.empty()) {
        // The text after the host is not shown: with a misplaced '@' it is
        // part of a password.
        if (after[0] != ':') return fail(parseError(text, "invalid port after host"));
        port = after.substr(1);
      }
      for (char c : host) {
        if (!isHex(c) && c != ':' && c != '.' && c != '%') {
          return fail(parseError(text, "invalid IPv6 address " + quote(host)));
        }
      }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!std::all_of(port.begin(), port.end(), isDigit)) {
      return fail(parseError(text, "invalid port after host"));
    }
    if (!authority.starts_with('[')) {
      for (char c : host) {
        if (!validHostChar(c)) {
          return fail(parseError(text, "invalid character " + quote(std::string(1, c)) + " in host name"));
        }
      }
      if (auto bad = badEscape(host)) return fail(parseError(text, "invalid URL escape " + quote(*bad)));
      // A leading dot or an empty label names no host, and certificate
      // checks read ".example.com" as "any subdomain of example.com".
      if (host.starts_with('.') || host.find("..") != std::string_view::npos) {
        return fail(parseError(text, "empty label in host name"));
      }
    }
    p.host = std::string(host);
    p.port = std::string(port);
  }
  if (auto bad = badEscape(rest)) return fail(parseError(text, "invalid URL escape " + quote(*bad)));
  p.path = escapeForWire(rest, true);
  p.query = escapeForWire(p.query, false);
  return p;
}

HttpUrl toUrl(Parts p) {
  HttpUrl u;
  u.scheme = std::move(p.scheme);
  u.userinfo = std::move(p.userinfo);
  u.hasUserinfo = p.hasUserinfo;
  u.host = std::move(p.host);
  u.port = std::move(p.port);
  u.hasAuthority = p.hasAuthority;
  u.path = std::move(p.path);
  u.query = std::move(p.query);
  u.hasQuery = p.hasQuery;
  u.fragment = std::move(p.fragment);
  u.hasFragment = p.hasFragment;
  return u;
}

// Joins a reference path to a base path and removes "." and ".." segments,
// the way browsers and Go's net/url resolve relative references.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drop the last segment written; dst always starts with '/'.
      size_t slash = dst.rfind('/');
      if (slash == 0) {
        dst.resize(1);
        first = true;
      } else {
        dst.resize(slash);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string redactedUrlText(std::string_view text) {
  size_t start = 0;
  if (size_t slashes = text.find("://");
      slashes != std::string_view::npos && text.substr(0, slashes).find_first_of("/?#") == std::string_view::npos) {
    start = slashes + 3;
  } else if (text.starts_with("//")) {
    start = 2;
  } else {
    return std::string(text);
  }
  // The authority runs to the first '/': a password may hold '?', '#', ':'
  // or '@' when it was not escaped, and the text may not parse at all.
  // Everything up to the last '@' there is user information, a user name
  // and password or a bare token alike.
  size_t end = std::min(text.find('/', start), text.size());
  size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "xxxxx" + std::string(text.substr(at));
}

std::string HttpUrl::redacted() const { return redactedUrlText(text()); }

std::string HttpUrl::text() const {
  std::string out = scheme;
  out += ':';
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) {
      out += userinfo;
      out += '@';
    }
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) {
      out += ':';
      out += port;
    }
  }
  out += path;
  if (hasQuery) {
    out += '?';
    out += query;
  }
  if (hasFragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string HttpUrl::target() const {
  std::string out = path.empty() ? "/" : path;
  if (hasQuery) {
    out += '?';
    out += query;
  }
  return out;
}

int HttpUrl::effectivePort() const {
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > 65535) return -1;
    }
    return value;
  }
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

std::string HttpUrl::hostPort() const {
  std::string h = lowerAscii(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(effectivePort());
}

std::string HttpUrl::authority() const {
  std::string h = lowerAscii(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (!port.empty()) h += ":" + port;
  return h;
}

Result<HttpUrl> parseHttpUrl(std::string_view text) {
  auto parts = parseParts(text);
  if (!parts) return fail(parts.error());
  return toUrl(std::move(*parts));
}

Result<HttpUrl> resolveHttpUrl(const HttpUrl& base, std::string_view reference) {
  auto parsed = parseParts(reference);
  if (!parsed) return fail(parsed.error());
  Parts& ref = *parsed;
  HttpUrl url = toUrl(ref);
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || ref.hasAuthority) {
    if (url.hasAuthority || url.path.starts_with('/')) url.path = resolvePath(url.path, "");
    return url;
  }
  if (ref.path.empty() && !ref.hasQuery) {
    url.query = base.query;
    url.hasQuery = base.hasQuery;
    if (!ref.hasFragment) {
      url.fragment = base.fragment;
      url.hasFragment = base.hasFragment;
    }
  }
  url.hasAuthority = base.hasAuthority;
  url.host = base.host;
  url.port = base.port;
  url.userinfo = base.userinfo;
  url.hasUserinfo = base.hasUserinfo;
  url.path = resolvePath(base.path, ref.path);
  return url;
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const HttpHeader& h : entries) {
    if (equalFoldAscii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void HttpHeaders::add(std::string_view name, std::string value) {
  entries.push_back(HttpHeader{std::string(name), std::move(value)});
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries, [&](const HttpHeader& h) { return equalFoldAscii(h.name, name); });
}

Status checkHeaderFields(const HttpHeaders& headers) {
  static constexpr std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
  for (const HttpHeader& h : headers.entries) {
    bool tokenName = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
      return isAlpha(c) || isDigit(c) || tokenSymbols.find(c) != std::string_view::npos;
    });
    if (!tokenName) return fail("net/http: invalid header field name " + quote(h.name));
    // The value is not quoted: it may be a credential.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("net/http: invalid header field value for " + quote(h.name));
    }
  }
  return {};
}

Status checkTransferCoding(const HttpHeaders& headers) {
  std::string codings;
  size_t lines = 0;
  for (const HttpHeader& h : headers.entries) {
    if (!equalFoldAscii(h.name, "Transfer-Encoding")) continue;
    if (lines++ > 0) codings += ", ";
    codings += h.value;
  }
  if (lines == 0 || equalFoldAscii(trimBlanks(codings), "chunked")) return {};
  return fail("unsupported transfer encoding: " + quote(codings));
}

std::string_view standardReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string statusText(int statusCode, std::string_view receivedReason) {
  std::string out = std::to_string(statusCode);
  std::string_view reason = receivedReason.empty() ? standardReasonPhrase(statusCode) : receivedReason;
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

Error headerTimeoutError() { return Error("time limit exceeded while awaiting the response", ErrorKind::timedOut); }

Error bodyTimeoutError() { return Error("time limit exceeded while reading the body", ErrorKind::timedOut); }

}  // namespace korvel
