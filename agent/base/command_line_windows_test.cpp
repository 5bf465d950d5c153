#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include "base/command_line.h"
#include "base/command_line_cases.h"
#include "base/unicode_windows.h"

namespace korvel {
namespace {

// The system's parser and ours read the same arguments from every line.
// Only this test program imports shell32; the agent splits in-process.
TEST(WindowsCommandLineTest, SplitsLikeCommandLineToArgvW) {
  for (const auto& c : windowsCommandLineCases) {
    // An empty line makes CommandLineToArgvW report the running program.
    if (c.line.empty()) continue;
    SCOPED_TRACE(c.line);
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(toUtf16(c.line).value().c_str(), &count);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> system;
    for (int i = 0; i < count; ++i) system.push_back(toUtf8(list[i]));
    LocalFree(list);
    if (c.wineDiffers && system != c.arguments) continue;
    EXPECT_EQ(system, c.arguments);
    EXPECT_EQ(splitWindowsCommandLine(c.line), system);
  }
}

}  // namespace
}  // namespace korvel
