#include "service.h"

#include <algorithm>
#include <iterator>

#include "base/path.h"
#include "base/text.h"

namespace korvel {

namespace {

constexpr unsigned long errorServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

}  // namespace

bool isServiceManagerImage(std::string_view image) {
  size_t slash = image.find_last_of("\\/");
  if (slash != std::string_view::npos) image.remove_prefix(slash + 1);
  return equalFoldAscii(image, "services.exe");
}

ServiceExitCode serviceExitCode(int status) {
  if (status == 0) return {};
  return {errorServiceSpecificError, serviceCustomerCodeBit | static_cast<unsigned long>(status)};
}

ServiceRecovery serviceRecovery() { return {86400, {10000, 30000, 60000}, false}; }

bool startIsRetried(const Error& error) { return error.is(ErrorKind::blocked) || error.is(ErrorKind::held); }

bool inServiceStateFolder(std::string_view statePath, std::string_view defaultStatePath) {
  auto folder = [](std::string_view path) {
    return cleanPath(dirName(cleanPath(path, PathStyle::windows), PathStyle::windows), PathStyle::windows);
  };
  return equalFoldAscii(folder(statePath), folder(defaultStatePath));
}

Clock::duration blockedStartPause(int attempt) {
  using std::chrono::seconds;
  static constexpr seconds pauses[] = {seconds(10), seconds(30), seconds(60), seconds(120), seconds(300)};
  const int last = static_cast<int>(std::size(pauses)) - 1;
  return pauses[std::clamp(attempt - 1, 0, last)];
}

Status retryBlockedStart(RunContext& ctx, Status first, const std::function<Status()>& attempt,
                         const std::function<void(const Error&, Clock::duration pause)>& report,
                         const std::function<Clock::duration(int attempt)>& pause) {
  Status outcome = std::move(first);
  for (int tries = 1; !outcome && startIsRetried(outcome.error()); ++tries) {
    const Clock::duration wait = pause(tries);
    report(outcome.error(), wait);
    if (!ctx.waitFor(wait)) return fail(RunContext::cancelledError());
    outcome = attempt();
  }
  return outcome;
}

std::vector<std::string> serviceArguments(const std::vector<std::string>& processArguments,
                                          const std::vector<std::string>& startArguments) {
  std::vector<std::string> args;
  if (processArguments.size() > 1) args.assign(processArguments.begin() + 1, processArguments.end());
  args.insert(args.end(), startArguments.begin(), startArguments.end());
  return args;
}

std::string serviceStatePath(const std::optional<std::string>& programData) {
  std::string base = programData && !programData->empty() ? *programData : std::string("C:\\ProgramData");
  return joinPath(base, "Korvel", "agent.json", PathStyle::windows);
}

std::optional<std::string> quotedImagePath(std::string_view imagePath, std::string_view executable) {
  if (executable.find(' ') == std::string_view::npos) return std::nullopt;
  if (imagePath.size() < executable.size()) return std::nullopt;
  if (!equalFoldAscii(imagePath.substr(0, executable.size()), executable)) return std::nullopt;
  std::string_view rest = imagePath.substr(executable.size());
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  std::string quoted;
  quoted.reserve(imagePath.size() + 2);
  quoted += '"';
  quoted.append(imagePath.substr(0, executable.size()));
  quoted += '"';
  quoted.append(rest);
  return quoted;
}

}  // namespace korvel
