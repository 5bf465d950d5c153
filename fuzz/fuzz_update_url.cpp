// Update download URLs from a command, and the redirects a download host
// answers with. The input is a URL, optionally followed by a NUL and a
// Location value. Whatever passes the update check is https to exactly the
// official host, and so is every request built from it or from a redirect
// the check lets through; none of them has a path with a dot segment after
// its escapes are decoded.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "update/update.h"

namespace korvel {
namespace {

constexpr std::string_view officialHost = KORVEL_OFFICIAL_DOWNLOAD_HOST;

[[noreturn]] void violated(const char* what, std::string_view url) {
  std::fprintf(stderr, "property violated: %s: %.*s\n", what, static_cast<int>(std::min<size_t>(url.size(), 300)),
               url.data());
  std::abort();
}

AgentUpdateCommand commandFor(std::string url) {
  AgentUpdateCommand command;
  command.id = "cmd-1";
  command.type = std::string(agentUpdateCommandType);
  command.targetVersion = "0.1.6";
  command.downloadUrl = std::move(url);
  command.sha256 = std::string(64, 'a');
  return command;
}

// Whether a path, split at '/' and each segment's escapes decoded once (as a
// server decodes them), holds a "." or ".." segment, or a segment with a
// slash or backslash of its own: what a server would read as another file.
bool hasDotSegmentAfterDecoding(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string segment;
    for (size_t i = start; i < end; ++i) {
      int high = i + 2 < end ? hexDigitValue(path[i + 1]) : -1;
      int low = i + 2 < end ? hexDigitValue(path[i + 2]) : -1;
      if (path[i] == '%' && high >= 0 && low >= 0) {
        segment += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        segment += path[i];
      }
    }
    if (segment == "." || segment == ".." || segment.find_first_of("/\\") != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

void checkRequestGoesToTheOfficialHost(const HttpUrl& url, std::string_view text) {
  if (url.scheme != "https") violated("a request built from an accepted URL is not https", text);
  if (url.host != officialHost) violated("a request built from an accepted URL goes to another host", text);
  if (url.effectivePort() != 443 || url.hasUserinfo)
    violated("a request built from an accepted URL changes port or sends credentials", text);
  if (hasDotSegmentAfterDecoding(url.path))
    violated("a request built from an accepted URL has a dot segment after decoding", text);
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input.substr(0, input.find('\0'));
  std::string_view location = text.size() < input.size() ? input.substr(text.size() + 1) : std::string_view();

  // The parsers on their own: they may refuse, never misbehave.
  (void)parseHttpUrl(text);
  auto split = splitUrl(text);

  if (!validateUpdateCommand(commandFor(std::string(text)))) return 0;
  if (!split) violated("an accepted URL does not split", text);
  if (split->scheme != "https" || split->host != officialHost)
    violated("an accepted URL is not https to the host", text);
  if (hasDotSegmentAfterDecoding(split->rawPath) || hasDotSegmentAfterDecoding(split->escapedPath()))
    violated("an accepted path has a dot segment after decoding", text);

  // The download asks for the URL as it was judged.
  auto request = newHttpRequest("GET", "https://" + split->host + split->escapedPath());
  if (!request) violated("an accepted URL gives no request", text);
  checkRequestGoesToTheOfficialHost(request->url, text);

  // A redirect is followed only when its target passes the same check.
  auto next = resolveHttpUrl(request->url, location);
  if (!next) return 0;
  if (!validateUpdateCommand(commandFor(next->text()))) return 0;
  checkRequestGoesToTheOfficialHost(*next, next->text());
  return 0;
}
