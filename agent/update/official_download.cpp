#include "update/official_download.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace korvel {

namespace {

constexpr std::string_view invalidCommandMessage = "invalid update command";
constexpr std::string_view unofficialUrlMessage = "update URL is not an official Korvel download";
constexpr std::string_view invalidChecksumMessage = "update checksum is invalid";

bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// Whether a web server could read `path` as naming a file other than the
// one it spells: a "." or ".." segment, written as is or with escapes
// ("%2e%2E"), climbs out of the download folder once the server removes it,
// and an escaped slash or backslash (or a backslash as written, which
// Windows servers read as a slash) hides a segment boundary from the check
// and shows it to the server. A '%' left after that one decoding ("%252e")
// is a double escape that a server or a proxy in front of it may decode
// again into any of those, and a ';' starts the path parameters that some
// servers cut off or act on ("korvel-agent-1.exe;/../other"). Parsers
// disagree on all of these, so none is an official download. Escapes are
// decoded once, as a server decodes them.
bool hasAmbiguousSegment(std::string_view path) {
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/' that opens the segment
    size_t slash = path.find('/');
    std::string decoded = percentDecoded(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (decoded == "." || decoded == ".." || decoded.find_first_of("/\\%;") != std::string::npos) return true;
  }
  return false;
}

// The host and port of a request to `url` as its text shows them: an IPv6
// host in brackets, ":port" only when a port is given (case as written).
std::string requestHost(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!url.port.empty()) host += ":" + url.port;
  return host;
}

}  // namespace

Status downloadTargetIsOfficial(const Url& url, std::string_view downloadHost) {
  const std::string path = url.requestPath();
  if (url.scheme != "https" || requestHost(url) != downloadHost || url.hasUserinfo || !url.rawQuery.empty() ||
      !url.rawFragment.empty() || !path.starts_with(officialDownloadPathPrefix) || hasAmbiguousSegment(path)) {
    return fail(std::string(unofficialUrlMessage));
  }
  return {};
}

Result<Url> updateDownloadUrl(const AgentUpdateCommand& command, std::string_view downloadHost) {
  if (command.id.empty() || command.type != agentUpdateCommandType) return fail(std::string(invalidCommandMessage));
  auto url = parseUrl(command.downloadUrl, UrlStrictness::strict);
  if (!url) return fail(std::string(unofficialUrlMessage));
  // As written: a port, even an empty one, or letters in another case make
  // another host; a segment that hides a boundary as written is refused
  // even where its escaped form would not show it.
  if (url->rawHost != downloadHost || hasAmbiguousSegment(url->rawPath)) return fail(std::string(unofficialUrlMessage));
  url->rawPath = url->escapedPath();  // decodes to the same path
  url->hasQuery = !url->rawQuery.empty();
  url->hasFragment = !url->rawFragment.empty();
  if (auto official = downloadTargetIsOfficial(*url, downloadHost); !official) return fail(official.error());
  const std::string& digest = command.sha256;
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), isHexDigit)) {
    return fail(std::string(invalidChecksumMessage));
  }
  return url;
}

Status validateUpdateCommand(const AgentUpdateCommand* command) {
  return validateUpdateCommand(command, officialDownloadHost);
}

Status validateUpdateCommand(const AgentUpdateCommand* command, std::string_view downloadHost) {
  if (command == nullptr) return fail(std::string(invalidCommandMessage));
  if (auto url = updateDownloadUrl(*command, downloadHost); !url) return fail(url.error());
  return {};
}

}  // namespace korvel
