/*
 * Checks on a running Windows how child command lines are quoted, how a program is run and its
 * output captured, and how an executable is looked up. Quoting is tested against expected text and
 * then by letting Windows split the line again, which must give back the same words. The run tests
 * drive cmd.exe under a time limit and compare its output or error. The search tests make a
 * temporary folder the working directory, so that a lookup there would find a planted file.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/command_line.h"
#include "base/context.h"
#include "base/temp_dir_testing.h"
#include "base/unicode_windows.h"
#include "telemetry/child_process.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// CommandLineToArgvW, looked up at run time so the test needs no import
// library of its own.
std::vector<std::string> splitLikeWindows(const std::string& commandLine) {
  using Splitter = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  static HMODULE shell = LoadLibraryW(L"shell32.dll");
  static auto split =
      reinterpret_cast<Splitter>(reinterpret_cast<void (*)()>(GetProcAddress(shell, "CommandLineToArgvW")));
  // An empty list tells the caller to skip: a line that starts with a program name would otherwise
  // give at least one word.
  if (split == nullptr) return {};
  int count = 0;
  LPWSTR* words = split(toUtf16(commandLine).value().c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(toUtf8(words[i]));
  // The array and the strings it points to are one block, so the words are copied out before a
  // single LocalFree releases them.
  LocalFree(words);
  return out;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* argument;
    const char* want;
  };
  const Case cases[] = {
      {"-NoProfile", "-NoProfile"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path\\", "C:\\path\\"},              // no blank: backslashes stay as they are
      {"C:\\my path\\", "\"C:\\my path\\\\\""},  // doubled before the closing quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},        // two backslashes then a quote
      {"$_.Value -ne $null", "\"$_.Value -ne $null\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windowsCommandLine({"powershell.exe", c.argument}), std::string("powershell.exe ") + c.want)
        << c.argument;
}

TEST(WindowsCommandLine, ReadsBackUnchanged) {
  const std::vector<std::string> arguments = {
      "-NoProfile",
      "-NonInteractive",
      "-Command",
      "$values = @(Get-CimInstance -Namespace root/WMI | ForEach-Object { [double]$_.Value }); 'x'",
      "",
      "a\"b",
      "trailing\\",
      "trailing space\\",
      "\\\\server\\share\\",
      "\"",
      "\\\"",
      "x y\tz\n"};
  const std::string program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  // The program path goes first because Windows splits the first word by simpler rules, without
  // backslash escapes. The awkward arguments follow it, where the full rules apply.
  auto words = splitLikeWindows(windowsCommandLine([&] {
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }()));
  if (words.empty()) GTEST_SKIP() << "CommandLineToArgvW is not available";
  std::vector<std::string> want = {program};
  want.insert(want.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(words, want);
}

std::string cmd() {
  auto path = lookPath("cmd.exe");
  return path ? *path : std::string("C:\\windows\\system32\\cmd.exe");
}

TEST(RunCaptured, CapturesStandardOutputOfAProgramThatSucceeds) {
  struct Case {
    std::string command;
    std::string want;
  };
  // No blank stands before the first &, as echo would print it. If standard input were not empty,
  // set /p could wait for a line until the limit.
  const Case cases[] = {
      {"echo 47.25", "47.25\r\n"},
      {"echo visible& echo hidden 1>&2", "visible\r\n"},  // standard error is discarded
      {"set /p line=& echo after", "after\r\n"},          // standard input is empty
  };
  for (const Case& c : cases) {
    auto got = runCaptured(cmd(), {"/c", c.command}, 10s);
    ASSERT_TRUE(got.has_value()) << c.command << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.command;
  }
}

TEST(RunCaptured, ReportsWhyAProgramFailed) {
  // The text printed before the exit is not returned: the non-zero status turns the whole result
  // into an error.
  auto exited = runCaptured(cmd(), {"/c", "echo partial& exit 3"}, 10s);
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error().message(), cmd() + ": exit status 3");

  auto missing = runCaptured("C:\\nowhere\\powershell.exe", {"-NoProfile"}, 10s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("start C:\\nowhere\\powershell.exe: "))
      << missing.error().message();
}

TEST(RunCaptured, KillsAHungProgramAndWhatItStartedAtTheLimit) {
  ScopedTempDir temp("hang");
  const fs::path marker = temp.path() / "marker";
  // ping waits a second between its echoes: a tool that hangs, started by
  // the shell, which would write the marker after it.
  std::string command = "ping -n 4 127.0.0.1 >nul & echo done> \"" + marker.string() + "\"";
  auto started = Clock::now();
  auto got = runCaptured(cmd(), {"/c", command}, 800ms);
  auto took = Clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorKind::timedOut)) << got.error().message();
  EXPECT_EQ(got.error().message(), cmd() + ": killed after 800ms");
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 3s) << "the limit holds";
  // Four pings take about 3 s, after which a surviving shell would write the marker. Waiting 4 s
  // after a kill at about 0.8 s goes past that moment.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(fs::exists(marker)) << "the shell was killed before it could go on";
}

class PathSearch : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"a", "b", "c d"}) fs::create_directories(dir_ / sub);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  // The working directory belongs to the whole process. It is restored before temp_ is destroyed,
  // because Windows does not remove a folder that a process is working in.
  void TearDown() override { fs::current_path(previous_); }
  std::string at(const char* sub) const { return (dir_ / sub).string(); }

  fs::path previous_;
  ScopedTempDir temp_{"path"};
  // Must stay below temp_, as members are initialised in declaration order.
  const fs::path dir_ = temp_.path();
};

TEST_F(PathSearch, FindsFilesOnlyInAbsoluteFolders) {
  std::ofstream(dir_ / "powershell.exe") << "planted";    // in the working directory
  fs::create_directories(dir_ / "a" / "powershell.exe");  // a folder of that name
  std::ofstream(dir_ / "c d" / "powershell.exe") << "real";

  struct Case {
    std::string path;
    std::string want;  // empty: not found
  };
  // Searching the working directory for ";.;" would find the planted file, and resolving "a;b;c d"
  // from there would find the real one. The rooted entry names the folder of the planted file.
  const Case cases[] = {
      {at("a") + ";" + at("b") + ";" + at("c d"), at("c d") + "\\powershell.exe"},
      {"\"" + at("c d") + "\";" + at("a"), at("c d") + "\\powershell.exe"},  // a quoted entry
      {at("c d") + "\\", at("c d") + "\\powershell.exe"},
      {";.;" + at("a"), ""},  // empty and relative entries name the working directory
      {"a;b;c d", ""},
      {"\\" + dir_.relative_path().string(), ""},  // rooted, but on whichever drive is current
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = lookPathIn("powershell.exe", c.path);
    if (c.want.empty()) {
      // The value is printed only if the assertion fails, which is when there is one.
      ASSERT_FALSE(got.has_value()) << c.path << " gave " << *got;
      EXPECT_TRUE(got.error().is(ErrorKind::notFound));
      EXPECT_EQ(got.error().message(), "powershell.exe: executable file not found in the search path");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

}  // namespace
}  // namespace korvel
