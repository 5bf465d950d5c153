#include "update/launch.h"
#include "base/command_line.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include "base/acl_windows.h"
#include "base/acl_windows_testing.h"
#include "base/platform.h"
#include "base/temp_dir_testing.h"
#include "base/unicode_windows.h"
#include "update/testdata/argv_report.h"

namespace korvel {
namespace {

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

// The watched agent's output file lies in the executable's folder, which
// every user may read, and holds the agent's lines (its pairing code among
// them): it gets the protected DACL, also when someone made it first with
// an entry for another group. Wine keeps no ACL on some file systems; there the
// test cannot show it.
TEST(LaunchWindowsTest, OutputFileGetsTheProtectedDacl) {
  ScopedTempDir dir("output-dacl");
  const std::string log = dir.at("korvel-agent-update.log");
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BG)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                   &open, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
  HANDLE planted = CreateFileW(toUtf16(log).value().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(open);
  ASSERT_NE(planted, INVALID_HANDLE_VALUE);
  CloseHandle(planted);
  const bool kept = daclText(log).find(L";;;BG)") != std::wstring::npos;

  const std::string program = testing_support::argvReportProgram();
  ProcessSpec spec;
  spec.program = program;
  spec.arguments = {program};
  spec.environment = withEnvironmentEntry(environment(), "KORVEL_REPORT_FILE", dir.at("report.json"));
  spec.outputPath = log;
  auto started = startWatchedProcess(spec);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  (*started)->stop();
  if (!kept) {
    GTEST_SKIP() << "this file system keeps no ACL (Wine without extended attributes)";
  }
  const std::wstring dacl = daclText(log);
  auto sid = currentUserSid();
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(dacl.find(L";;;BG)"), std::wstring::npos) << toUtf8(dacl);
  EXPECT_TRUE(dacl.starts_with(L"D:P")) << toUtf8(dacl);
  EXPECT_NE(dacl.find(L";;;SY)"), std::wstring::npos) << toUtf8(dacl);
}

}  // namespace
}  // namespace korvel
