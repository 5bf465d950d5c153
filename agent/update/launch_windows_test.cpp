#include "update/launch.h"
#include "base/command_line.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "base/acl_windows.h"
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

// The watched agent's output file lies in the executable's folder, which
// every user may read, and holds the agent's lines (its pairing code among
// them): it gets the protected DACL, also when someone made it first with
// an entry for another group. Wine keeps no ACL on some file systems; there the
// test cannot show it.
TEST(LaunchWindowsTest, OutputFileGetsTheProtectedDacl) {
  fs::path dir = fs::temp_directory_path() / ("korvel-output-dacl-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string log = (dir / "korvel-agent-update.log").string();
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BG)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                   &open, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
  HANDLE planted = CreateFileW(toUtf16(log).value().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(open);
  ASSERT_NE(planted, INVALID_HANDLE_VALUE);
  CloseHandle(planted);
  auto daclOf = [](const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring result;
    if (GetNamedSecurityInfoW(toUtf16(path).value().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
      return result;
    }
    wchar_t* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
      result = text;
      LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
  };
  const bool kept = daclOf(log).find(L";;;BG)") != std::wstring::npos;

  const std::string program = testing_support::argvReportProgram();
  ProcessSpec spec;
  spec.program = program;
  spec.arguments = {program};
  spec.environment = withEnvironmentEntry(environment(), "KORVEL_REPORT_FILE", (dir / "report.json").string());
  spec.outputPath = log;
  auto started = startWatchedProcess(spec);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  (*started)->stop();
  if (!kept) {
    fs::remove_all(dir);
    GTEST_SKIP() << "this file system keeps no ACL (Wine without extended attributes)";
  }
  const std::wstring dacl = daclOf(log);
  auto sid = currentUserSid();
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(dacl.find(L";;;BG)"), std::wstring::npos) << toUtf8(dacl);
  EXPECT_TRUE(dacl.starts_with(L"D:P")) << toUtf8(dacl);
  EXPECT_NE(dacl.find(L";;;SY)"), std::wstring::npos) << toUtf8(dacl);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
