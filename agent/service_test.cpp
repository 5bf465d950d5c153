#include "service.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Service, ExitCodesAsTheScmRecordsThem) {
  EXPECT_EQ(serviceExitCode(0), (ServiceExitCode{0, 0})) << "a clean stop is NO_ERROR";
  // The customer bit keeps the event log from reading 1 and 2 as the
  // system's own "Incorrect function." and "cannot find the file".
  EXPECT_EQ(serviceExitCode(1), (ServiceExitCode{1066, 0x20000001}));
  EXPECT_EQ(serviceExitCode(2), (ServiceExitCode{1066, 0x20000002}));
}

// Restarted after a crash only: a fatal end that reported its exit code
// (a misconfigured service) must not come back every minute.
TEST(Service, RecoveryRestartsAfterACrashOnly) {
  const ServiceRecovery recovery = serviceRecovery();
  EXPECT_EQ(recovery.restartDelaysMs, (std::vector<unsigned long>{10000, 30000, 60000}));
  EXPECT_EQ(recovery.resetSeconds, 86400u);
  EXPECT_FALSE(recovery.restartAfterNonCrashFailures);
}

TEST(Service, StartArgumentsFollowTheRegisteredOnes) {
  struct Case {
    std::vector<std::string> process, start, want;
  };
  const Case cases[] = {
      {{"C:\\Program Files\\Korvel\\korvel-agent.exe", "-api", "https://a"}, {}, {"-api", "https://a"}},
      {{"korvel-agent.exe", "-api", "https://a"}, {"-api", "https://b"}, {"-api", "https://a", "-api", "https://b"}},
      {{"korvel-agent.exe"}, {"-interval", "30s"}, {"-interval", "30s"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(serviceArguments(c.process, c.start), c.want);
}

TEST(Service, StateFileInProgramData) {
  EXPECT_EQ(serviceStatePath("C:\\ProgramData"), "C:\\ProgramData\\Korvel\\agent.json");
  EXPECT_EQ(serviceStatePath("D:\\Data\\"), "D:\\Data\\Korvel\\agent.json");
  EXPECT_EQ(serviceStatePath(std::nullopt), "C:\\ProgramData\\Korvel\\agent.json");
  EXPECT_EQ(serviceStatePath(""), "C:\\ProgramData\\Korvel\\agent.json");
}

TEST(Service, OnlyAnUnquotedExecutablePathWithABlankIsQuoted) {
  const std::string exe = "C:\\Program Files\\Korvel\\korvel-agent.exe";
  struct Case {
    std::string imagePath;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {exe, "\"" + exe + "\""},
      {exe + " -api https://api.example -name web 1", "\"" + exe + "\" -api https://api.example -name web 1"},
      {"c:\\program files\\korvel\\KORVEL-AGENT.EXE -api x", "\"c:\\program files\\korvel\\KORVEL-AGENT.EXE\" -api x"},
      {"\"" + exe + "\" -api x", std::nullopt},              // already quoted
      {exe + "x -api x", std::nullopt},                      // another program
      {"C:\\Other\\korvel-agent.exe -api x", std::nullopt},  // another path
      {"C:\\Program", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quotedImagePath(c.imagePath, exe), c.want) << c.imagePath;
  EXPECT_EQ(quotedImagePath("C:\\Korvel\\korvel-agent.exe -api x", "C:\\Korvel\\korvel-agent.exe"), std::nullopt)
      << "a path without blanks is safe unquoted";
}

TEST(Service, TheServiceManagersImage) {
  for (const char* image : {"services.exe", "SERVICES.EXE", "C:\\Windows\\System32\\services.exe"}) {
    EXPECT_TRUE(isServiceManagerImage(image)) << image;
  }
  for (const char* image : {"cmd.exe", "services.exe.bak", "myservices.exe", "", "C:\\services.exe\\x.exe"}) {
    EXPECT_FALSE(isServiceManagerImage(image)) << image;
  }
}

TEST(Service, AConsoleStartIsNotAService) {
  bool ran = false;
  auto status = runAsService([&ran](ServiceControl&, const std::vector<std::string>&) {
    ran = true;
    return 0;
  });
  EXPECT_FALSE(status.has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvel
