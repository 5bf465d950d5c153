#pragma once

// The loopback test servers' echo of a request, decoded with the tests'
// reference JSON library (only the tests that link it include this header).

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_testing.h"

namespace korvel::testing {

// The test servers' echo of a request (the answer of /echo and of the
// plain proxy): what arrived and on which of the server's connections.
struct Echo {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;
  bool proxied = false;  // it came as a proxy request

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Decodes an echo; named like the control plane's decoders, so its client
// decodes an echo as it decodes any answer.
inline Status fromJson(std::string_view text, Echo& out) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("echo is not JSON");
  out.method = doc["method"];
  out.target = doc["target"];
  for (auto& [name, value] : doc["headers"].items()) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[lower] = value;
  }
  out.body = doc["body"];
  out.connection = doc["connection"];
  out.proxied = doc["proxied"];
  return {};
}

// The echo in an answer that must be one; the test fails otherwise.
inline Echo parseEcho(std::string_view text) {
  Echo echo;
  if (auto decoded = fromJson(text, echo); !decoded) ADD_FAILURE() << decoded.error().message() << ": " << text;
  return echo;
}

}  // namespace korvel::testing
