#include "update/launch.h"
#include "base/command_line.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <filesystem>

#include "base/platform.h"
#include "base/unicode_windows.h"
#include "update/testdata/argv_report.h"
#include "update/update.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The system's own parser splits our command lines back into the same
// arguments.
TEST(LaunchWindowsTest, CommandLineSplitsBackUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\Korvel\\agent.exe", "-name", "web 01"},
      {"C:\\a\\agent.exe.update", "-apply-update", "C:\\Program Files\\Korvel\\agent.exe", "-wait-pid", "4242"},
      {"p", "", "a\"b", "\"", "\\", "\\\\", "x\\", "x y\\", "x y\\\\", "\\\"", "a\\\\\"b", "tab\there"},
      {"p",
       "na\xc3\xafve \xc3\x9cn\xc3\xaf"
       "c\xc3\xb6"
       "d\xc3\xa9",
       "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const auto& arguments : cases) {
    auto line = toUtf16(windowsCommandLine(arguments));
    ASSERT_TRUE(line.has_value());
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(line->c_str(), &count);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(toUtf8(list[i]));
    LocalFree(list);
    EXPECT_EQ(back, arguments) << windowsCommandLine(arguments);
  }
}

TEST(LaunchWindowsTest, EnvironmentNamesIgnoreLetterCase) {
  EXPECT_TRUE(sameEnvironmentName("korvel_update_args", "KORVEL_UPDATE_ARGS"));
  EXPECT_FALSE(sameEnvironmentName("KORVEL_UPDATE_ARG", "KORVEL_UPDATE_ARGS"));
  auto updated = withEnvironmentEntry({"Path=C:\\", "Korvel_Update_Args=[\"old\"]"}, "KORVEL_UPDATE_ARGS", "[]");
  EXPECT_EQ(updated, (std::vector<std::string>{"Path=C:\\", "KORVEL_UPDATE_ARGS=[]"}));
}

// Arguments that are not text on this platform still reach the child whole.
TEST(LaunchWindowsTest, ArgumentsThatAreNotTextArriveWhole) {
  fs::path dir = fs::temp_directory_path() / ("korvel-launch-bytes-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string program = testing_support::argvReportProgram();
  ASSERT_FALSE(program.empty());
  const std::string report = (dir / "report.json").string();
  ProcessSpec spec;
  spec.program = program;
  spec.arguments = {program, "-state", "C:\\k\xed\xa0\x80rvel\\agent.json", "plain"};
  spec.environment = withEnvironmentEntry(environment(), "KORVEL_REPORT_FILE", report);
  ASSERT_TRUE(startDetachedProcess(spec).has_value());
  auto got = testing_support::waitForReport(report);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(decodeUpdateArguments(got->argsEncoded), spec.arguments);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
