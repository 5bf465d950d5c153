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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/files.h"
#include "update/download.h"
#include "update/launch.h"
#include "update/official_download.h"
#include "update/publisher.h"
#include "update/swap_rename.h"
#include "update/update_command.h"

namespace korvel {

// The variable that carries the agent's arguments, as a JSON array of
// strings, from the agent through the helper to the restarted agent.
inline constexpr std::string_view updateArgumentsVariable = "KORVEL_UPDATE_ARGS";

// The suffix of the replaced executable (the staged download's is in
// update/download.h).
inline constexpr std::string_view previousExecutableSuffix = ".previous";

// The files of an update hand-over beside the agent's state file: the
// result of an update that was rolled back, kept until a heartbeat has
// carried it; and the mark the installed agent leaves after its first
// accepted heartbeat, which the helper watches for.
std::string updateResultPath(const std::string& statePath);
std::string updateHealthPath(const std::string& statePath);

// The variable through which the helper tells the agent it installed where
// to leave its health mark.
inline constexpr std::string_view updateHealthVariable = "KORVEL_UPDATE_HEALTH";

// The helper's log, beside the executable, and the size past which it is
// rolled over.
inline constexpr std::string_view updateLogName = "korvel-agent-update.log";
inline constexpr uint64_t updateLogCap = uint64_t{1024} * 1024;

// How long an installed agent has to report healthy beyond one heartbeat
// interval (its first loop heartbeat comes one interval after its start).
inline constexpr Duration defaultUpdateGrace = std::chrono::minutes(2);

// The running agent's settings the hand-over passes on to the helper.
struct AgentSettings {
  std::string statePath;
  Duration interval = std::chrono::seconds(15);
  Duration updateGrace = defaultUpdateGrace;
};

// Downloads and stages the update, holds it to this executable's publisher
// (admitStagedUpdate), then copies this executable to
// `<executable>.helper` (a fresh file) and starts that copy as the update
// helper, detached, and returns once it runs: the new build never installs
// itself. Errors: those of downloadUpdate, the executable path query,
// "update is not signed by the agent's publisher: ..." (the staged file is
// removed), "start update helper: ..." wrapping the copy or start error.
Status startAgentUpdate(const RunContext& ctx, const AgentUpdateCommand& command, const AgentSettings& agent);

// The hand-over itself, without the download: copies `executable` to a fresh
// `<executable>.helper` and starts it as the helper that installs `staged`
// (whose digest is `sha256`) over `executable` for process `pid`, passing
// `arguments` (the agent's arguments after the program name) in the
// environment `baseEnvironment`.
Status startUpdateHelper(const std::string& executable, long long pid, const AgentUpdateCommand& command,
                         const AgentSettings& agent, const std::vector<std::string>& arguments,
                         std::vector<std::string> baseEnvironment);

// The value carried in KORVEL_UPDATE_ARGS: the JSON array of strings ("[]"
// for none) when every argument is UTF-8 text; otherwise "base64:" and the
// JSON array of each argument's bytes in base64, so no byte is lost.
std::string encodeUpdateArguments(const std::vector<std::string>& arguments);

// The arguments from a KORVEL_UPDATE_ARGS value in either form; a missing,
// empty or malformed value, or anything but an array of strings, gives none.
std::vector<std::string> decodeUpdateArguments(const std::optional<std::string>& value);

// What the running agent hands to the helper on its command line.
struct UpdateHandOver {
  std::string target;     // the agent's executable
  long long waitPID = 0;  // the agent's process, which is ending
  std::string commandID;
  std::string sha256;     // the verified digest of the staged file
  std::string statePath;  // the agent's, as given to it
  // How long the installed agent has to report healthy.
  Clock::duration watchWindow = std::chrono::seconds(15) + defaultUpdateGrace;
  // False when nobody can tell where and when the installed agent would
  // report healthy: it is then installed and started without a watch (and
  // without the output file), and only an install or a start that fails is
  // rolled back.
  bool watch = true;
};

// How long the helper watches an installed agent with heartbeat interval
// `interval`: one interval and the grace, negative parts taken as none, held
// at the largest duration instead of wrapping round.
Clock::duration updateWatchWindow(Duration interval, Duration grace);

// The agent's state file as the helper finds it: a relative path is the
// agent's, which runs in the executable's folder.
std::string handOverStatePath(const UpdateHandOver& handOver);

// Where the helper's log lines go, and those of the agent it watches:
// updateLogName beside the executable. A service's own log (agent.log beside
// its state file) is left to the service, its one writer.
std::string updateLogPath(const UpdateHandOver& handOver);

// The file operations of the swap, one call per step, so that tests can
// fail or cut off the helper at any of them.
class SwapFiles {
 public:
  virtual ~SwapFiles() = default;
  virtual Result<std::unique_ptr<File>> openForCopy(const std::string& path) { return openFileDenyWrite(path); }
  virtual Result<std::unique_ptr<File>> createNew(const std::string& path, unsigned mode) {
    return createNewFile(path, mode);
  }
  virtual Status rename(const std::string& from, const std::string& to) { return swapRename(from, to); }
  virtual Status remove(const std::string& path) { return removeFile(path); }
};

// How the helper starts an agent: returns something to watch. The default
// starts a process of its own.
using AgentStarter = std::function<Result<std::unique_ptr<WatchedProcess>>(const ProcessSpec&)>;

// How the helper starts an agent that runs as a service: the service's name
// and its start arguments. The default asks the Service Control Manager.
using ServiceStarter =
    std::function<Result<std::unique_ptr<WatchedProcess>>(const std::string&, const std::vector<std::string>&)>;

// The start argument that tells an agent started as a service that the
// helper watches it: the service then leaves its mark of health beside its
// own state file after its first accepted heartbeat.
inline constexpr std::string_view updateHealthOption = "-update-health";

// What the helper's work can be given instead of the real system.
struct UpdateHelperSettings {
  std::shared_ptr<SwapFiles> files;                               // null: the real file system
  std::function<Status(long long, Clock::duration)> waitForExit;  // empty: waitForProcessExit
  AgentStarter startAgent;                                        // empty: startWatchedProcess
  // The service the agent runs as; empty: KORVEL_UPDATE_SERVICE from the
  // environment. An unset or empty name means no service: the agent is a
  // process of the helper's own.
  std::function<std::optional<std::string>()> serviceName;
  ServiceStarter startService;                                  // empty: startWatchedService
  std::function<std::optional<std::string>()> updateArguments;  // empty: the environment's variable
  std::function<std::vector<std::string>()> environment;        // empty: this process's
  std::function<void(Clock::duration)> sleep;                   // empty: a real pause
  // The helper's own executable, whose publisher the update must share;
  // empty: the operating system's answer. And how signatures are read;
  // null: the platform's reader.
  std::function<Result<std::string>()> helperPath;
  std::shared_ptr<SignatureReader> signatures;
  Clock::duration waitLimit = std::chrono::seconds(30);
  Clock::duration pollPause = std::chrono::milliseconds(200);
};

// The helper's work. Waits for the agent process to end (at most 30 s),
// installs the staged `<target>.update` over `target` so that `target` is a
// complete executable at every moment (fresh copy checked against the
// digest and, when the helper itself is signed, against its publisher, and
// flushed, `<target>.previous` copied, one durable rename), then
// starts the agent from `target` with the arguments of KORVEL_UPDATE_ARGS
// and watches it until it reports healthy. When the install fails, or the
// new agent cannot start, ends, or stays silent through the watch window,
// the helper stops it, puts `.previous` back, leaves the failed result for
// the command beside the state file and starts the old agent again. When
// the agent runs as a service, every start is a start of that service (the
// watched one with updateHealthOption and the health path as its start
// arguments), so the agent keeps the service's settings; a service that
// reports a clean stop before its first heartbeat was stopped on purpose,
// so after the rollback it is left stopped. The outcome is also written to
// the event log.
// Without a command id (a hand-over by an earlier build, which cannot read
// it) no result is kept.
// Errors: "invalid update helper arguments" (nothing touched); "wait for
// running agent <pid>: ..." when the agent outlasts the 30 s wait (the
// executable is left alone; the agent is started again, unchanged, with that
// result once it has ended or after a last ten-fold longer wait);
// "update rolled back: <why>".
Status applyStagedUpdate(const UpdateHandOver& handOver, const UpdateHelperSettings& settings = {});

}  // namespace korvel
