#pragma once

// Self-update, in the order it happens:
//   - validateUpdateCommand judges an update command from the control plane:
//     the one known kind, an HTTPS download from the official host under the
//     agent's download path, a well-formed SHA-256 digest;
//   - downloadUpdate fetches the new executable from there, bounded in size
//     and checked against the digest, and stages it beside the running
//     executable (its path with ".update" appended);
//   - startAgentUpdate does both and starts the staged file as the update
//     helper ("-apply-update <executable> -wait-pid <pid>"), detached, with
//     the agent's own arguments in KORVEL_UPDATE_ARGS, after which the agent
//     ends its run;
//   - applyStagedUpdate is the helper's work: it moves the agent's executable
//     aside (".previous" appended) as soon as the system lets it, copies
//     itself into its place and starts the agent again with its arguments,
//     putting the old executable back if any step after the move fails.
// The agent and the helper coordinate only through that rename.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "update/launch.h"
#include "update/update_command.h"

namespace korvel {

// The one host updates may come from, fixed when the agent is built.
inline constexpr std::string_view officialDownloadHost = KORVEL_OFFICIAL_DOWNLOAD_HOST;

// Every official download path starts with this.
inline constexpr std::string_view officialDownloadPathPrefix = "/downloads/korvel-agent-";

// The only command kind the agent carries out; also its advertised capability.
inline constexpr std::string_view agentUpdateCommandType = "agent.update";

// The largest executable accepted, in bytes (50 MiB).
inline constexpr int64_t maxAgentDownloadBytes = 52428800;

// The variable that carries the agent's arguments, as a JSON array of
// strings, from the agent through the helper to the restarted agent.
inline constexpr std::string_view updateArgumentsVariable = "KORVEL_UPDATE_ARGS";

// The suffixes of the staged download and of the replaced executable.
inline constexpr std::string_view stagedUpdateSuffix = ".update";
inline constexpr std::string_view previousExecutableSuffix = ".previous";

// Empty when the command may be carried out; otherwise exactly one of
// "invalid update command", "update URL is not an official Korvel download"
// or "update checksum is invalid", tested in that order, with nothing else
// in the error (a URL parser's own text never shows). A null command is
// invalid. Pure: safe on any thread.
Status validateUpdateCommand(const agentUpdateCommand* command);
inline Status validateUpdateCommand(const agentUpdateCommand& command) { return validateUpdateCommand(&command); }

// The same check against another download host (tests point it at a local
// server; the agent always uses officialDownloadHost).
Status validateUpdateCommand(const agentUpdateCommand* command, std::string_view downloadHost);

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
// (no credentials, every redirect target validated before it is requested),
// streams at most maxAgentDownloadBytes + 1 bytes into the staged file while
// hashing them, and returns the staged path when the size and digest hold.
// Errors: the validation message; the HTTP client's error (cancellation of
// `ctx` included, also during the body); "download returned <status>" for an
// answer other than 200; file errors; "update download is too large";
// "update checksum does not match" (then the staged file is removed; after
// any other failure it stays as far as it was written).
Result<std::string> downloadUpdate(const RunContext& ctx, const agentUpdateCommand& command);
Result<std::string> downloadUpdate(const RunContext& ctx, const agentUpdateCommand& command,
                                   const DownloadSettings& settings);

// Downloads and stages the update, then starts the staged file as the
// update helper, detached, and returns once it runs. Errors: those of
// downloadUpdate, the executable path query, or "start update helper: ..."
// wrapping the start error.
Status startAgentUpdate(const RunContext& ctx, const agentUpdateCommand& command);

// The hand-over itself, without the download: starts `staged` as the helper
// that replaces `executable` for process `pid`, passing `arguments` (the
// agent's arguments after the program name) in the environment `baseEnvironment`.
Status startUpdateHelper(const std::string& staged, const std::string& executable, long long pid,
                         const std::vector<std::string>& arguments, std::vector<std::string> baseEnvironment);

// The JSON array of strings carried in KORVEL_UPDATE_ARGS ("[]" for none).
std::string encodeUpdateArguments(const std::vector<std::string>& arguments);

// The arguments from a KORVEL_UPDATE_ARGS value; a missing, empty or
// malformed value, or anything but an array of strings, gives none.
std::vector<std::string> decodeUpdateArguments(const std::optional<std::string>& value);

// What the helper's work can be given instead of the real system, for tests.
struct UpdateHelperSettings {
  std::function<Result<std::string>()> executablePath;                   // empty: the operating system's
  std::function<Status(const std::string&, const std::string&)> rename;  // empty: renameFile
  std::function<Clock::time_point()> now;                                // empty: Clock::now
  std::function<void(Clock::duration)> sleep;                            // empty: a real pause
  std::function<std::optional<std::string>()> updateArguments;           // empty: the environment's variable
  std::function<Status(const ProcessSpec&)> start;                       // empty: startDetachedProcess
  Clock::duration waitLimit = std::chrono::seconds(30);
  Clock::duration retryPause = std::chrono::milliseconds(500);
};

// The helper's work: replaces `target` (the running agent's executable, in
// use by process `waitPID`) with this executable and starts the agent again
// from there, in its folder, with the arguments of KORVEL_UPDATE_ARGS.
// Leaves `target` ".previous" as the backup. Errors:
// "invalid update helper arguments" (nothing touched); the executable path
// query's; "wait for running agent <pid>: <rename error>" after 30 seconds
// of refused renames; then, with the old executable put back: the error
// opening this executable, "install update: ...", "restart updated agent: ...".
Status applyStagedUpdate(const std::string& target, long long waitPID);
Status applyStagedUpdate(const std::string& target, long long waitPID, const UpdateHelperSettings& settings);

}  // namespace korvel
