/*
 * Checks which PowerShell the temperature probe would start, without starting it. One test covers
 * the joining of the path, the other shows that PATH and the working directory have no say in the
 * result.
 */
#include "telemetry/temperature_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir_testing.h"
#include "base/unicode_windows.h"
#include "telemetry/temperature.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(TemperatureCommand, PowershellLivesInTheSystemDirectory) {
  // The second directory ends in a backslash that must not be doubled, and the third holds UTF-8
  // bytes that must pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Windows\\system32", "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"C:\\Windows\\system32\\", "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"D:\\W\xc3\xafn\\System32", "D:\\W\xc3\xafn\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  for (const auto& [directory, want] : cases) EXPECT_EQ(powershellIn(directory), want);
}

// A powershell.exe planted in a folder on PATH, and one in the working
// directory, are never what the probe runs.
TEST(TemperatureCommand, IgnoresPathAndTheWorkingDirectory) {
  ScopedTempDir temp("planted-powershell");
  const fs::path& planted = temp.path();
  std::ofstream(planted / "powershell.exe") << "not PowerShell";
  // 32767 characters is the longest value a Windows environment variable can have.
  wchar_t savedPath[32767];
  DWORD n = GetEnvironmentVariableW(L"PATH", savedPath, 32767);
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", planted.wstring().c_str()));
  fs::path savedDirectory = fs::current_path();
  fs::current_path(planted);

  auto command = temperatureCommand();

  // Both settings belong to the whole process, so they are restored before the assertions, which
  // may leave the test early. Windows also cannot delete a folder that is still the working
  // directory.
  fs::current_path(savedDirectory);
  SetEnvironmentVariableW(L"PATH", n > 0 ? savedPath : nullptr);

  ASSERT_TRUE(command.has_value()) << command.error().message();
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(command->program, powershellIn(toUtf8(std::wstring_view(system, length))));
  ASSERT_EQ(command->arguments.size(), 4u);
  EXPECT_EQ(command->arguments[0], "-NoProfile");
  EXPECT_EQ(command->arguments[1], "-NonInteractive");
  EXPECT_EQ(command->arguments[2], "-Command");
  EXPECT_NE(command->arguments[3].find("MSAcpi_ThermalZoneTemperature"), std::string::npos);
}

}  // namespace
}  // namespace korvel
