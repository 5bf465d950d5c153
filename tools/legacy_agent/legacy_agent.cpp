// An agent as released before the hand-over mark, for the update tests: it
// takes only -api, -name, -state and -interval (any other option ends it
// with "flag provided but not defined" and status 2, as such a release
// does), enrolls and sends heartbeats with the agent's own loop, and never
// leaves a health mark. It carries no hand-over mark: nothing here reaches
// the option table that holds one, which the update tests check in its
// bytes.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/platform.h"
#include "run.h"
#include "signals.h"
#include "telemetry/system.h"
#include "update/launch.h"

using namespace korvel;

namespace {

int usage(const std::string& message) {
  std::fprintf(stderr, "%s\nUsage: korvel-legacy-agent [-api URL] [-name NAME] [-state PATH] [-interval DURATION]\n",
               message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto read = processArguments();
  const std::vector<std::string> args = read ? *read : std::vector<std::string>(argv, argv + argc);
  std::string api = getEnv("KORVEL_API_URL").value_or("");
  std::string name = hostName().value_or("legacy");
  std::string state = "agent.json";
  Duration interval = std::chrono::seconds(15);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string option = args[i];
    if (option.size() < 2 || option[0] != '-') break;
    option.erase(0, option.starts_with("--") ? 2 : 1);
    std::string value;
    if (size_t equals = option.find('='); equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usage("flag needs an argument: -" + option);
    }
    if (option == "api") {
      api = value;
    } else if (option == "name") {
      name = value;
    } else if (option == "state") {
      state = value;
    } else if (option == "interval") {
      auto parsed = parseDuration(value);
      if (!parsed) return usage("invalid value \"" + value + "\" for flag -interval: parse error");
      interval = *parsed;
    } else {
      return usage("flag provided but not defined: -" + option);
    }
  }
  if (api.empty()) logFatal("Korvel API URL is required; use -api or KORVEL_API_URL");
  logLine("Korvel legacy agent started");
  RunContext ctx;
  SignalBinding binding(ctx);
  if (auto ran = run(ctx, api, name, state, interval); !ran) logFatal(ran.error().message());
  binding.release();
  return 0;
}
