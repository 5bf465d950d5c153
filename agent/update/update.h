#pragma once

// Self-update, in the order it happens:
//   - validateUpdateCommand judges an update command from the control plane:
//     the one known kind, an HTTPS download from the official host under the
//     agent's download path, a well-formed SHA-256 digest;
//   - downloadUpdate fetches the new executable from there, bounded in size
//     and checked against the digest, and stages it beside the running
//     executable (its path with ".update" appended);
//   - startAgentUpdate does both and starts a fresh copy of the running
//     executable (".helper" appended) as the update helper ("-apply-update
//     <executable> -wait-pid <pid>" and the command's id and digest),
//     detached, with the agent's own arguments in KORVEL_UPDATE_ARGS, after
//     which the agent ends its run;
//   - applyStagedUpdate is the helper's work: the known-good program waits
//     for the agent to end, swaps the staged build in (keeping the old one
//     as ".previous"), starts it and watches it; a build that fails is
//     replaced by the old one again, which is restarted and reports why.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/agent_defaults.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/files.h"
#include "net/http.h"
#include "update/update_command.h"

namespace korvel {

// The one host updates may come from, fixed when the agent is built.
inline constexpr std::string_view officialDownloadHost = KORVEL_OFFICIAL_DOWNLOAD_HOST;

// Every official download path starts with this.
inline constexpr std::string_view officialDownloadPathPrefix = "/downloads/korvel-agent-";

// The largest executable accepted, in bytes (50 MiB).
inline constexpr int64_t maxAgentDownloadBytes = 52428800;

// The suffixes of the staged download and of the replaced executable.
inline constexpr std::string_view stagedUpdateSuffix = ".update";
inline constexpr std::string_view previousExecutableSuffix = ".previous";

// Empty when the command may be carried out; otherwise exactly one of
// "invalid update command", "update URL is not an official Korvel download"
// or "update checksum is invalid", tested in that order, with nothing else
// in the error (a URL parser's own text never shows). A null command is
// invalid. Pure: safe on any thread.
Status validateUpdateCommand(const AgentUpdateCommand* command);
inline Status validateUpdateCommand(const AgentUpdateCommand& command) { return validateUpdateCommand(&command); }

// The same check against another download host (tests point it at a local
// server; the agent always uses officialDownloadHost).
Status validateUpdateCommand(const AgentUpdateCommand* command, std::string_view downloadHost);

// Where a download may differ from the agent's own, for tests.
struct DownloadSettings {
  std::string downloadHost = std::string(officialDownloadHost);
  // Null: the platform's transport.
  std::shared_ptr<HttpTransport> transport;
  // The running executable's path; empty: the operating system's answer.
  std::function<Result<std::string>()> executablePath;
  // The overall limit of the download, from connecting to the body's end.
  Clock::duration timeLimit = std::chrono::seconds(120);
};

// Validates the command, downloads its executable over a client of its own
// (no credentials, every redirect target validated before it is requested,
// at most ten requests in all),
// streams at most maxAgentDownloadBytes + 1 bytes into the staged file while
// hashing them, and returns the staged path when the size and digest hold.
// Errors: the validation message; the HTTP client's error (cancellation of
// `ctx` included, also during the body); "download returned <status>" for an
// answer other than 200; file errors; "update download is too large";
// "update checksum does not match" (then the staged file is removed; after
// any other failure it stays as far as it was written).
Result<std::string> downloadUpdate(const RunContext& ctx, const AgentUpdateCommand& command);
Result<std::string> downloadUpdate(const RunContext& ctx, const AgentUpdateCommand& command,
                                   const DownloadSettings& settings);

}  // namespace korvel
