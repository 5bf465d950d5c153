#include "net/http.h"

#include <algorithm>

#include "base/text.h"

namespace korvel {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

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
