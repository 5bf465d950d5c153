#include "update/update.h"

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "update/sha256.h"

namespace korvel {

namespace {

constexpr std::string_view invalidCommandMessage = "invalid update command";
constexpr std::string_view unofficialURLMessage = "update URL is not an official Korvel download";
constexpr std::string_view invalidChecksumMessage = "update checksum is invalid";

// The size of the one buffer a download or an install streams through; the
// memory either needs does not grow with the executable's size.
constexpr size_t copyBufferSize = 64 * 1024;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The URL when it names an official download: https, the host exactly as
// written (no port, no case folding), no user information, no query or
// fragment text, the escaped path under the download prefix.
std::optional<SplitUrl> officialDownload(std::string_view text, std::string_view downloadHost) {
  auto url = splitUrl(text);
  if (!url) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (url->host != downloadHost) return std::nullopt;
  if (url->hasUserInfo) return std::nullopt;
  if (!url->rawQuery.empty()) return std::nullopt;
  if (!url->fragment.empty()) return std::nullopt;
  if (!url->escapedPath().starts_with(officialDownloadPathPrefix)) return std::nullopt;
  return std::move(*url);
}

Result<std::string> runningExecutable(const std::function<Result<std::string>()>& override) {
  return override ? override() : executablePath();
}

}  // namespace

Status validateUpdateCommand(const agentUpdateCommand* command) {
  return validateUpdateCommand(command, officialDownloadHost);
}

Status validateUpdateCommand(const agentUpdateCommand* command, std::string_view downloadHost) {
  if (command == nullptr || command->ID.empty() || command->Type != agentUpdateCommandType) {
    return fail(std::string(invalidCommandMessage));
  }
  if (!officialDownload(command->DownloadURL, downloadHost)) return fail(std::string(unofficialURLMessage));
  const std::string& digest = command->SHA256;
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), isHexDigit)) {
    return fail(std::string(invalidChecksumMessage));
  }
  return {};
}

Result<std::string> downloadUpdate(const RunContext& ctx, const agentUpdateCommand& command) {
  return downloadUpdate(ctx, command, DownloadSettings{});
}

Result<std::string> downloadUpdate(const RunContext& ctx, const agentUpdateCommand& command,
                                   const DownloadSettings& settings) {
  if (auto valid = validateUpdateCommand(&command, settings.downloadHost); !valid) return fail(valid.error());

  // The request goes to the URL as it was judged: the official host and the
  // escaped path (an empty query adds nothing to ask for). Nothing from the
  // control plane's requests comes along: no Authorization, no header of
  // the agent's own.
  const SplitUrl url = *officialDownload(command.DownloadURL, settings.downloadHost);
  auto request = newHttpRequest("GET", "https://" + url.host + url.escapedPath());
  if (!request) return fail(request.error());

  HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<Duration>(settings.timeLimit);
  // Every redirect target passes the same check as the command before it is
  // requested; a copy of the command carries the target.
  options.checkRedirect = [command, host = settings.downloadHost](const HttpRequest& next,
                                                                  const std::vector<HttpRequest>&) {
    agentUpdateCommand redirected = command;
    redirected.DownloadURL = next.url.text();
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
  const std::string staged = *executable + std::string(stagedUpdateSuffix);

  auto file = createFile(staged, executableMode);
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
  if (equalFoldAscii(*actual, command.SHA256)) return staged;
  (void)removeFile(staged);
  return fail("update checksum does not match");
}

std::string encodeUpdateArguments(const std::vector<std::string>& arguments) {
  std::string out;
  json::JsonWriter writer(out);
  writer.beginArray();
  for (const std::string& argument : arguments) writer.string(argument);
  writer.endArray();
  return out;
}

std::vector<std::string> decodeUpdateArguments(const std::optional<std::string>& value) {
  if (!value || value->empty()) return {};
  std::vector<std::string> arguments;
  if (!json::decodeStrict(*value, arguments)) return {};
  return arguments;
}

Status startUpdateHelper(const std::string& staged, const std::string& executable, long long pid,
                         const std::vector<std::string>& arguments, std::vector<std::string> baseEnvironment) {
  ProcessSpec helper;
  helper.program = staged;
  helper.arguments = {staged, "-apply-update", executable, "-wait-pid", std::to_string(pid)};
  helper.environment =
      withEnvironmentEntry(std::move(baseEnvironment), updateArgumentsVariable, encodeUpdateArguments(arguments));
  if (auto started = startDetachedProcess(helper); !started) {
    return wrapped("start update helper: ", started.error());
  }
  return {};
}

Status startAgentUpdate(const RunContext& ctx, const agentUpdateCommand& command) {
  auto staged = downloadUpdate(ctx, command);
  if (!staged) return fail(staged.error());
  auto executable = executablePath();
  if (!executable) return fail(executable.error());
  auto arguments = processArguments();
  if (!arguments) return fail(arguments.error());
  if (!arguments->empty()) arguments->erase(arguments->begin());
  return startUpdateHelper(*staged, *executable, processId(), *arguments, environment());
}

Status applyStagedUpdate(const std::string& target, long long waitPID) {
  return applyStagedUpdate(target, waitPID, UpdateHelperSettings{});
}

Status applyStagedUpdate(const std::string& target, long long waitPID, const UpdateHelperSettings& settings) {
  auto rename = [&settings](const std::string& from, const std::string& to) {
    return settings.rename ? settings.rename(from, to) : renameFile(from, to);
  };
  auto now = [&settings] { return settings.now ? settings.now() : Clock::now(); };

  if (target.empty() || waitPID <= 0) return fail("invalid update helper arguments");

  auto currentHelper = runningExecutable(settings.executablePath);
  if (!currentHelper) return fail(currentHelper.error());

  // The running agent's executable may be held by the system until that
  // process is gone: retry the move until it is allowed or time runs out.
  const Clock::time_point deadline = now() + settings.waitLimit;
  const std::string backup = target + std::string(previousExecutableSuffix);
  for (;;) {
    (void)removeFile(backup);
    auto moved = rename(target, backup);
    if (moved) break;
    if (now() > deadline) {
      return wrapped("wait for running agent " + std::to_string(waitPID) + ": ", moved.error());
    }
    if (settings.sleep) {
      settings.sleep(settings.retryPause);
    } else {
      std::this_thread::sleep_for(settings.retryPause);
    }
  }
  // Every failure from here on puts the old executable back first.
  auto rollBack = [&](bool removeTarget) {
    if (removeTarget) (void)removeFile(target);
    (void)rename(backup, target);
  };

  auto source = openFile(*currentHelper);
  if (!source) {
    rollBack(false);
    return fail(source.error());
  }
  std::optional<Error> installError;
  auto installed = createFile(target, executableMode);
  if (!installed) {
    installError = installed.error();
  } else {
    std::unique_ptr<char[]> buffer(new char[copyBufferSize]);
    for (;;) {
      auto got = (*source)->read(buffer.get(), copyBufferSize);
      if (!got) {
        installError = got.error();
        break;
      }
      if (*got == 0) break;
      if (auto stored = (*installed)->write(std::string_view(buffer.get(), *got)); !stored) {
        installError = stored.error();
        break;
      }
    }
    (void)(*installed)->close();
  }
  (void)(*source)->close();
  if (installError) {
    rollBack(true);
    return wrapped("install update: ", *installError);
  }

  ProcessSpec agent;
  agent.program = target;
  agent.arguments.push_back(target);
  auto value = settings.updateArguments ? settings.updateArguments() : getEnv(std::string(updateArgumentsVariable));
  for (std::string& argument : decodeUpdateArguments(value)) agent.arguments.push_back(std::move(argument));
  agent.workingDirectory = dirName(target);
  auto started = settings.start ? settings.start(agent) : startDetachedProcess(agent);
  if (!started) {
    rollBack(true);
    return wrapped("restart updated agent: ", started.error());
  }
  return {};
}

}  // namespace korvel
