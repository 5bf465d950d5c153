#include "net/url.h"

#include "base/text.h"

namespace korvel {

namespace {

// The parts of a URL whose escaping rules differ.
enum class Part { path, host, userInfo, fragment };

bool isAlphaNum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(char c) { return hexDigitValue(c) >= 0; }

// Whether `c` must be percent-escaped when it stands in `part`.
bool mustEscape(char c, Part part) {
  if (isAlphaNum(c)) return false;
  if (part == Part::host) {
    // Sub-delimiters are legal in a registered name; ':' and the brackets
    // belong to a port and an IPv6 literal. '<', '>' and '"' are let through
    // here because a host cannot escape them either; such hosts are still
    // refused by every comparison that matters.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::path: return c == '?';
        case Part::userInfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::fragment: return false;
        case Part::host: return true;
      }
      return true;
    default: break;
  }
  if (part == Part::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::unexpected<Error> invalid(std::string_view reason) { return fail("invalid URL: " + std::string(reason)); }

// Decodes the percent escapes of `text`. Every '%' must start a two-digit
// hexadecimal escape; a host may escape only bytes outside ASCII (and "%25"
// for a zone) and may not hold characters that would need escaping.
Result<std::string> unescape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return invalid("malformed percent escape");
      }
      if (part == Part::host && hexDigitValue(text[i + 1]) < 8 && text.substr(i, 3) != "%25") {
        return invalid("percent escape of an ASCII character in host");
      }
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 3;
      continue;
    }
    if (part == Part::host && static_cast<unsigned char>(c) < 0x80 && mustEscape(c, Part::host)) {
      return invalid("invalid character in host");
    }
    out += c;
    ++i;
  }
  return out;
}

std::string escape(std::string_view text, Part part) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (mustEscape(c, part)) {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// True when `text` is an escaping of a path that a reader would keep as is:
// only characters a path may hold unescaped, percent escapes and the
// sub-delimiters that canonical escaping would encode.
bool isValidPathEscaping(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': continue;
      default:
        if (mustEscape(c, Part::path)) return false;
    }
  }
  return true;
}

bool isValidPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isValidUserInfo(std::string_view text) {
  for (char c : text) {
    if (isAlphaNum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

Status checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    if (!isValidPort(host.substr(close + 1))) return invalid("invalid port");
    // An IPv6 literal may carry a zone, "%25" followed by the escaped zone.
    std::string_view inside = host.substr(1, close - 1);
    size_t zone = inside.find("%25");
    if (zone != std::string_view::npos) {
      if (auto part = unescape(inside.substr(0, zone), Part::host); !part) return fail(part.error());
      if (auto part = unescape(inside.substr(zone + 3), Part::fragment); !part) return fail(part.error());
      return {};
    }
    if (auto part = unescape(inside, Part::host); !part) return fail(part.error());
    return {};
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !isValidPort(host.substr(colon))) return invalid("invalid port");
  if (auto decoded = unescape(host, Part::host); !decoded) return fail(decoded.error());
  return {};
}

}  // namespace

std::string SplitUrl::escapedPath() const {
  if (isValidPathEscaping(rawPath)) return rawPath;
  if (path == "*") return path;
  return escape(path, Part::path);
}

Result<SplitUrl> splitUrl(std::string_view text) {
  SplitUrl url;

  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    url.hasFragment = true;
    auto fragment = unescape(text.substr(hash + 1), Part::fragment);
    if (!fragment) return fail(fragment.error());
    url.fragment = std::move(*fragment);
    text = text.substr(0, hash);
  }

  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid("control character");
  }

  // The scheme: letters first, then letters, digits, '+', '-' or '.', up to
  // the first ':'. Anything else before a ':' means there is no scheme.
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return invalid("missing scheme");
      for (char s : text.substr(0, i)) url.scheme += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
      rest = text.substr(i + 1);
    }
    break;
  }

  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // A relative reference whose first segment holds a colon would read as
    // a scheme elsewhere.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return invalid("colon in first path segment");
  }

  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      url.hasUserInfo = true;
      url.userInfo = std::string(authority.substr(0, at));
      if (!isValidUserInfo(url.userInfo)) return invalid("invalid user information");
      if (auto decoded = unescape(url.userInfo, Part::userInfo); !decoded) return fail(decoded.error());
      host = authority.substr(at + 1);
    }
    if (auto checked = checkHost(host); !checked) return fail(checked.error());
    url.host = std::string(host);
  }

  auto path = unescape(rest, Part::path);
  if (!path) return fail(path.error());
  url.path = std::move(*path);
  url.rawPath = std::string(rest);
  return url;
}

}  // namespace korvel
