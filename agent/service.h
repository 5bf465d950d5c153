#pragma once

// The agent as a Windows service. The same executable runs as the service
// "KorvelAgent" when the Service Control Manager starts it, and as a console
// program otherwise. As a service it announces that it runs as soon as its
// settings are checked (before enrollment, which may wait on its retry
// schedule), takes stop, shutdown and pre-shutdown requests as the console
// takes Ctrl+C (the run context is cancelled, the run removes its pairing
// files and returns), and reports its end to the SCM: exit code 0 after a
// clean stop, a service-specific code after a fatal end. On other systems
// there is no service and the program always runs as a console program.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel {

inline constexpr std::string_view serviceName = "KorvelAgent";
inline constexpr std::string_view serviceDisplayName = "Korvel Agent";

// How long a stop may take, as announced to the SCM with the stop-pending
// status: the run ends within the longest cancellable step (a temperature
// reading of up to 4 seconds) plus the removal of the pairing files.
inline constexpr unsigned long serviceStopWaitHintMs = 15000;

// What the service's work is given by the SCM side.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The context a stop, shutdown or pre-shutdown request cancels.
  virtual RunContext& context() = 0;
  // Reports SERVICE_RUNNING and starts accepting stop requests.
  virtual void reportRunning() = 0;
  // True once the stop came with the system's shutdown (a shutdown or
  // pre-shutdown request, not an operator's stop).
  virtual bool stoppedForShutdown() const = 0;
};

// The service's work: given the arguments the service was started with
// (after the service name; "sc start KorvelAgent -interval 30s" gives
// {"-interval", "30s"}), returns 0 after a clean stop or the process exit
// status of a fatal end (1, or 2 for a bad command line), which becomes the
// service-specific exit code.
using ServiceBody = std::function<int(ServiceControl&, const std::vector<std::string>& startArguments)>;

// Runs `body` as the service when the SCM started this process, and returns
// the process exit status once the service has reported SERVICE_STOPPED.
// Returns nothing when the process was not started by the SCM (a console
// start), so the caller runs as a console program.
std::optional<int> runAsService(const ServiceBody& body);

// True for the image name of the Service Control Manager's process
// ("services.exe", in any letter case, with or without a folder).
bool isServiceManagerImage(std::string_view image);

// What the service's body returns once it has handed over to the update
// helper: the process then ends without reporting SERVICE_STOPPED. The SCM
// takes that for a crash and restarts the service by its recovery (10 s
// later for the first failure of the day): the helper normally starts the
// service again long before that, and a helper that died before it could
// (a crash, an endpoint-protection kill) leaves the service to come back by
// itself, find the update's progress and finish or undo it. A clean stop
// here would leave the service stopped until the next boot.
inline constexpr int serviceHandOverStatus = 3;

// The service's exit as the SCM records it: a body status of 0 is
// NO_ERROR; any other is ERROR_SERVICE_SPECIFIC_ERROR with the status and
// the customer bit (0x20000000) as the service-specific code: 0x20000001
// after a fatal end, 0x20000002 for bad service arguments. Without that bit
// the event log shows a code as the system message of the same number
// (2 as "The system cannot find the file specified.").
inline constexpr unsigned long serviceCustomerCodeBit = 0x20000000;
struct ServiceExitCode {
  unsigned long win32 = 0;
  unsigned long serviceSpecific = 0;
  bool operator==(const ServiceExitCode&) const = default;
};
ServiceExitCode serviceExitCode(int status);

// The service's command line: the arguments of its registered command line
// (after the program) and then those it was started with, so a start
// argument overrides a registered one (the last of repeated options wins).
std::vector<std::string> serviceArguments(const std::vector<std::string>& processArguments,
                                          const std::vector<std::string>& startArguments);

// True when `statePath` lies in the folder of `defaultStatePath` (the
// service's own folder in ProgramData), however the path is spelt:
// either separator, doubled ones, "." and "..", any letter case.
bool inServiceStateFolder(std::string_view statePath, std::string_view defaultStatePath);

// The state file of the service when -state is not given: "Korvel\agent.json"
// in %ProgramData% (C:\ProgramData when the variable is missing or empty),
// since LocalSystem's own profile folder is no place operators look.
std::string serviceStatePath(const std::optional<std::string>& programData);

// The machine's ProgramData folder: the registry's ProfileList value that
// %ProgramData% is made from (Wine gives services another %ProgramData%),
// else the variable. Nothing on other systems.
std::optional<std::string> programDataFolder();

// A machine-wide environment variable as the registry holds it now
// (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment,
// expanded). `setx /M` writes there at once, while a service's own
// environment is the one services.exe built at boot. Nothing when unset,
// unreadable or empty, and on other systems.
std::optional<std::string> machineEnvironmentValue(const std::string& name);

// How often a service started without an API URL looks again for a
// machine-wide KORVEL_API_URL.
inline constexpr std::chrono::seconds apiUrlRecheckPeriod{15};

// The registered command line with the executable's path quoted, when it
// starts with `executable` unquoted and that path holds a blank: unquoted,
// Windows would try "C:\Program.exe" first. Nothing when it needs no change.
std::optional<std::string> quotedImagePath(std::string_view imagePath, std::string_view executable);

// Gives the registered service what its installer cannot write: the
// executable's path quoted in its command line (see quotedImagePath) and
// recovery after a crash: restart after 10, 30 and 60 seconds, the count
// reset after a day (see serviceRecovery). Existing recovery settings are
// kept. Called by the service at each start; changes take effect at the next
// start.
Status completeServiceConfiguration();

// A start that another local user can block is tried again, not ended: a
// state folder held open so it cannot be moved aside, or made again at
// every try, a folder or a read-only file where the lock file belongs
// (errors of kind ErrorKind::blocked), and a lock file held open past the
// lock's patience (ErrorKind::held: another agent, or whoever else got a
// handle on it). The service then reports that it runs (so a stop request
// is taken at once), logs what is in the way and tries again after each
// pause of blockedStartPause until the start succeeds or the service is
// stopped. Ending instead would leave it stopped for good: recovery
// restarts only a crash (see ServiceRecovery). A missing API URL or bad
// arguments, which no later try changes, still end it.
bool startIsRetried(const Error& error);

// The pause before try `attempt` + 1 (from 1): 10 s, 30 s, 1 min, 2 min,
// then every 5 minutes.
Clock::duration blockedStartPause(int attempt);

// Given the outcome of the first try, calls `attempt` again after each
// failure that startIsRetried accepts, telling `report` first of the error
// and the pause before the next try. Returns success, the first error not
// retried, or RunContext::cancelledError when `ctx` is cancelled during a
// pause.
Status retryBlockedStart(RunContext& ctx, Status first, const std::function<Status()>& attempt,
                         const std::function<void(const Error&, Clock::duration pause)>& report,
                         const std::function<Clock::duration(int attempt)>& pause = blockedStartPause);

// The recovery the service gives itself. Only a crash (the process ends
// without reporting SERVICE_STOPPED) restarts it: a fatal end reports
// SERVICE_STOPPED with its exit code and stays stopped, since a service that
// cannot start (no API URL, bad arguments) would fail the same way again.
struct ServiceRecovery {
  unsigned long resetSeconds = 0;              // failure count reset after this long without one
  std::vector<unsigned long> restartDelaysMs;  // one restart per failure; the last one repeats
  bool restartAfterNonCrashFailures = false;   // SERVICE_CONFIG_FAILURE_ACTIONS_FLAG
};
ServiceRecovery serviceRecovery();

}  // namespace korvel
