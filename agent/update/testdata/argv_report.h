#pragma once

// For tests that start the argv_report stand-in: where its executable is,
// and how to wait for and read the report it leaves.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/platform.h"

namespace korvel::testing_support {

struct ArgvReport {
  std::string cwd;
  std::vector<std::string> args;
  std::optional<std::string> updateArgs;
  std::optional<std::string> argvReport;  // KORVEL_ARGV_REPORT as the program saw it
  // The arguments as KORVEL_UPDATE_ARGS would carry them: byte for byte,
  // also where they are not UTF-8 text.
  std::string argsEncoded;
};

inline Status decodeValue(json::Value value, ArgvReport& out, std::string_view name) {
  return json::decodeObject(
      value,
      {json::field("cwd", out.cwd), json::field("args", out.args), json::field("updateArgs", out.updateArgs),
       json::field("argvReport", out.argvReport), json::field("argsEncoded", out.argsEncoded)},
      name);
}

// The stand-in's executable, as the test runner names it.
inline std::string argvReportProgram() { return getEnv("KORVEL_ARGV_REPORT").value_or(""); }

// Waits up to `limit` for the report at `path` (a started process needs a
// moment, more under Wine) and reads it.
inline Result<ArgvReport> waitForReport(const std::string& path,
                                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!pathExists(path)) {
    if (Clock::now() > deadline) return fail("no report at " + path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto text = readFile(path);
  if (!text) return fail(text.error());
  ArgvReport report;
  if (auto decoded = json::decodeStrict(*text, report); !decoded) return fail(decoded.error());
  return report;
}

}  // namespace korvel::testing_support
