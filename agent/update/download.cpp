#include "update/download.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "net/http_client.h"
#include "update/sha256.h"

namespace korvel {

namespace {

// The size of the one buffer the download streams through; the memory it
// needs does not grow with the executable's size.
constexpr size_t downloadBufferSize = size_t{64} * 1024;

Result<std::string> runningExecutable(const std::function<Result<std::string>()>& override) {
  return override ? override() : executablePath();
}

}  // namespace

Result<std::string> downloadUpdate(const RunContext& ctx, const AgentUpdateCommand& command) {
  return downloadUpdate(ctx, command, DownloadSettings{});
}

Result<std::string> downloadUpdate(const RunContext& ctx, const AgentUpdateCommand& command,
                                   const DownloadSettings& settings) {
  // The request goes to the URL exactly as it was judged. Nothing from the
  // control plane's requests comes along: no Authorization, no header of
  // the agent's own.
  auto url = updateDownloadUrl(command, settings.downloadHost);
  if (!url) return fail(url.error());
  const HttpRequest request{"GET", std::move(*url), {}, std::nullopt};

  HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<Duration>(settings.timeLimit);
  // Every redirect target, as the client resolved it, passes the same
  // judgement before it is requested. The client's limit of ten requests
  // holds too: a host that redirects to itself would otherwise keep the
  // agent asking until the time limit.
  options.checkRedirect = [host = settings.downloadHost](const HttpRequest& next,
                                                         const std::vector<HttpRequest>& via) -> Status {
    if (auto limited = limitRedirects(next, via); !limited) return limited;
    return downloadTargetIsOfficial(next.url, host);
  };
  HttpClient client(settings.transport ? settings.transport : makePlatformTransport(), std::move(options));

  auto response = client.send(request, ctx.token());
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
  std::unique_ptr<char[]> buffer(new char[downloadBufferSize]);
  int64_t written = 0;
  std::optional<Error> copyError;
  while (written < readLimit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(downloadBufferSize, readLimit - written));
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
