#include "update/update.h"

#include <algorithm>
#include <thread>

#include "base/event_log.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "update/publisher.h"
#include "update/service_start.h"
#include "update/sha256.h"

namespace korvel {

namespace {

constexpr std::string_view invalidCommandMessage = "invalid update command";
constexpr std::string_view unofficialURLMessage = "update URL is not an official Korvel download";
constexpr std::string_view invalidChecksumMessage = "update checksum is invalid";

// The size of the one buffer a download or an install streams through; the
// memory either needs does not grow with the executable's size.
constexpr size_t copyBufferSize = size_t{64} * 1024;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a web server could read `rawPath` as naming a file other than the
// one it spells: a "." or ".." segment, written as is or with escapes
// ("%2e%2E"), climbs out of the download folder once the server removes it,
// and an escaped slash or backslash (or a backslash as written, which
// Windows servers read as a slash) hides a segment boundary from the check
// and shows it to the server. Parsers disagree on all of these, so none is
// an official download. Escapes are decoded once, as a server decodes them.
bool hasAmbiguousSegment(std::string_view rawPath) {
  while (!rawPath.empty()) {
    rawPath.remove_prefix(1);  // the '/' that opens the segment
    size_t slash = rawPath.find('/');
    std::string_view segment = rawPath.substr(0, slash);
    rawPath = slash == std::string_view::npos ? std::string_view() : rawPath.substr(slash);
    std::string decoded;
    for (size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] == '%' && i + 2 < segment.size() && hexDigitValue(segment[i + 1]) >= 0 &&
          hexDigitValue(segment[i + 2]) >= 0) {
        decoded += static_cast<char>(hexDigitValue(segment[i + 1]) * 16 + hexDigitValue(segment[i + 2]));
        i += 2;
      } else {
        decoded += segment[i];
      }
    }
    if (decoded == "." || decoded == ".." || decoded.find_first_of("/\\") != std::string::npos) return true;
  }
  return false;
}

// The URL when it names an official download: https, the host exactly as
// written (no port, no case folding), no user information, no query or
// fragment text, the escaped path under the download prefix, and no segment
// a server would read differently from the check.
std::optional<SplitUrl> officialDownload(std::string_view text, std::string_view downloadHost) {
  auto url = splitUrl(text);
  if (!url) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (url->host != downloadHost) return std::nullopt;
  if (url->hasUserInfo) return std::nullopt;
  if (!url->rawQuery.empty()) return std::nullopt;
  if (!url->fragment.empty()) return std::nullopt;
  if (!url->escapedPath().starts_with(officialDownloadPathPrefix)) return std::nullopt;
  if (hasAmbiguousSegment(url->rawPath)) return std::nullopt;
  return std::move(*url);
}

Result<std::string> runningExecutable(const std::function<Result<std::string>()>& override) {
  return override ? override() : executablePath();
}

}  // namespace

Status validateUpdateCommand(const AgentUpdateCommand* command) {
  return validateUpdateCommand(command, officialDownloadHost);
}

Status validateUpdateCommand(const AgentUpdateCommand* command, std::string_view downloadHost) {
  if (command == nullptr || command->id.empty() || command->type != agentUpdateCommandType) {
    return fail(std::string(invalidCommandMessage));
  }
  if (!officialDownload(command->downloadUrl, downloadHost)) return fail(std::string(unofficialURLMessage));
  const std::string& digest = command->sha256;
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), isHexDigit)) {
    return fail(std::string(invalidChecksumMessage));
  }
  return {};
}

Result<std::string> downloadUpdate(const RunContext& ctx, const AgentUpdateCommand& command) {
  return downloadUpdate(ctx, command, DownloadSettings{});
}

Result<std::string> downloadUpdate(const RunContext& ctx, const AgentUpdateCommand& command,
                                   const DownloadSettings& settings) {
  if (auto valid = validateUpdateCommand(&command, settings.downloadHost); !valid) return fail(valid.error());

  // The request goes to the URL as it was judged: the official host and the
  // escaped path (an empty query adds nothing to ask for). Nothing from the
  // control plane's requests comes along: no Authorization, no header of
  // the agent's own.
  const std::optional<SplitUrl> official = officialDownload(command.downloadUrl, settings.downloadHost);
  if (!official) return fail(std::string(unofficialURLMessage));
  const SplitUrl& url = *official;
  auto request = newHttpRequest("GET", "https://" + url.host + url.escapedPath());
  if (!request) return fail(request.error());

  HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<Duration>(settings.timeLimit);
  // Every redirect target passes the same check as the command before it is
  // requested; a copy of the command carries the target. The client's limit
  // of ten requests holds too: a host that redirects to itself would
  // otherwise keep the agent asking until the time limit.
  options.checkRedirect = [command, host = settings.downloadHost](const HttpRequest& next,
                                                                  const std::vector<HttpRequest>& via) {
    if (auto limited = limitRedirects(next, via); !limited) return limited;
    AgentUpdateCommand redirected = command;
    redirected.downloadUrl = next.url.text();
    return validateUpdateCommand(&redirected, host);
  };
  HttpClient client(settings.transport ? settings.transport : makePlatformTransport(), std::move(options));

  auto response = client.send(*request, ctx.token());
  if (!response) return fail(response.error());
  // From here the response body is released on every way out, after the
  // staged file (declared below, so destroyed first).
  if (response->statusCode != 200) return fail("download returned " + response->status);

  auto executable = runningExecutable(settings.executablePath);
  if (!executable) return fail(executable.error());
  std::string staged = *executable + std::string(stagedUpdateSuffix);

  // Created new, never through a link or a file someone left there with
  // other permissions.
  auto file = createNewFile(staged, executableMode);
  if (!file) return fail(file.error());
  auto digest = Sha256::create();
  if (!digest) return fail(digest.error());

  // One pass through a fixed buffer: each chunk goes to the file, then to
  // the digest. The read limit is one byte past the largest accepted size,
  // so reaching it is how an oversized body shows.
  constexpr int64_t readLimit = maxAgentDownloadBytes + 1;
  std::unique_ptr<char[]> buffer(new char[copyBufferSize]);
  int64_t written = 0;
  std::optional<Error> copyError;
  while (written < readLimit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(copyBufferSize, readLimit - written));
    auto got = response->read(buffer.get(), want);
    if (!got) {
      copyError = got.error();
      break;
    }
    if (*got == 0) break;
    std::string_view chunk(buffer.get(), *got);
    if (auto stored = (*file)->write(chunk); !stored) {
      copyError = stored.error();
      break;
    }
    written += static_cast<int64_t>(*got);
    if (auto hashed = digest->update(chunk); !hashed) {
      copyError = hashed.error();
      break;
    }
  }
  auto closed = (*file)->close();

  if (copyError) return fail(*copyError);
  if (!closed) return fail(closed.error());
  if (written > maxAgentDownloadBytes) return fail("update download is too large");
  auto actual = digest->hexDigest();
  if (!actual) return fail(actual.error());
  if (equalFoldAscii(*actual, command.sha256)) return staged;
  (void)removeFile(staged);
  return fail("update checksum does not match");
}

}  // namespace korvel
