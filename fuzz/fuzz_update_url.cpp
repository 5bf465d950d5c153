// Update download URLs from a command, and the redirects a download host
// answers with. The input is a URL, optionally followed by a NUL and a
// Location value. Whatever passes the update check is https to exactly the
// official host, and so is every request built from it or from a redirect
// the check lets through; none of them has a path with a dot segment after
// its escapes are decoded, nor a '%' left by a double escape or a ';' of
// path parameters; the download asks for the path the check
// judged, and a redirect target is judged as its text would be.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "update/official_download.h"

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
// slash or backslash of its own, a '%' that a second decoding would read,
// or a ';' of path parameters: what a server could read as another file.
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
    if (segment == "." || segment == ".." || segment.find_first_of("/\\%;") != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

void checkRequestGoesToTheOfficialHost(const Url& url, std::string_view text) {
  if (url.scheme != "https") violated("a request built from an accepted URL is not https", text);
  if (url.host != officialHost) violated("a request built from an accepted URL goes to another host", text);
  if (url.effectivePort() != 443 || url.hasUserinfo)
    violated("a request built from an accepted URL changes port or sends credentials", text);
  if (hasDotSegmentAfterDecoding(url.target()))
    violated("a request built from an accepted URL has a dot segment after decoding", text);
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input.substr(0, input.find('\0'));
  std::string_view location = text.size() < input.size() ? input.substr(text.size() + 1) : std::string_view();

  // The parser on its own, in both modes: it may refuse, never misbehave.
  (void)parseUrl(text);
  auto strict = parseUrl(text, UrlStrictness::strict);

  const AgentUpdateCommand command = commandFor(std::string(text));
  auto request = updateDownloadUrl(command, officialHost);
  if (request.has_value() != validateUpdateCommand(command).has_value())
    violated("the download and the check disagree", text);
  if (!request) return 0;
  if (!strict) violated("an accepted URL does not parse strictly", text);
  if (strict->scheme != "https" || strict->rawHost != officialHost)
    violated("an accepted URL is not https to the host", text);
  if (hasDotSegmentAfterDecoding(strict->rawPath) || hasDotSegmentAfterDecoding(strict->escapedPath()))
    violated("an accepted path has a dot segment after decoding", text);

  // The download asks for the URL as it was judged.
  if (request->target() != strict->escapedPath()) violated("the download asks for another path than judged", text);
  checkRequestGoesToTheOfficialHost(*request, text);

  // A redirect is followed only when its target passes the same check.
  auto next = resolveUrl(*request, location);
  if (!next) return 0;
  const bool official = downloadTargetIsOfficial(*next, officialHost).has_value();
  // The target the client resolved is judged as the text it stands for
  // would be.
  if (official != updateDownloadUrl(commandFor(next->text()), officialHost).has_value())
    violated("a redirect target is judged otherwise than its text", next->text());
  if (!official) return 0;
  checkRequestGoesToTheOfficialHost(*next, next->text());
  return 0;
}
