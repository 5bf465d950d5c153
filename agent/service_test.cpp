#include "service.h"

#include <gtest/gtest.h>

#include "instance_lock.h"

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

// What another local user can do to the state folder or the lock file is
// tried again; what no later try changes still ends the start.
TEST(Service, WhichStartFailuresAreTriedAgain) {
  struct Case {
    Error error;
    bool retried;
  };
  const Case cases[] = {
      {Error("the state folder is held open", ErrorKind::blocked), true},
      {Error::wrap("could not secure the state folder: ", Error("x", ErrorKind::blocked)), true},
      {instanceLockHeldError("C:\\ProgramData\\Korvel\\agent.json"), true},  // or whoever holds the file
      {Error("Korvel API URL is required; use -api or KORVEL_API_URL"), false},
      {Error("interval must be at least 5s"), false},
      {Error("open C:\\x: no such file", ErrorKind::notFound), false},
  };
  for (const Case& c : cases) EXPECT_EQ(startIsRetried(c.error), c.retried) << c.error.message();

  using std::chrono::seconds;
  const std::vector<Clock::duration> want = {seconds(10),  seconds(30),  seconds(60),
                                             seconds(120), seconds(300), seconds(300)};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    EXPECT_EQ(blockedStartPause(attempt), want[attempt - 1]) << attempt;
  }
}

TEST(Service, ABlockedStartIsTriedUntilItSucceedsFailsOtherwiseOrIsStopped) {
  const Error blocked("lock x: a folder of that name is in the way", ErrorKind::blocked);
  auto noPause = [](int) { return Clock::duration::zero(); };
  struct Case {
    const char* what;
    std::vector<Status> outcomes;  // of the first try and the ones after it
    std::optional<std::string> error;
    size_t tries;
  };
  const Case cases[] = {
      {"succeeds at once", {Status{}}, std::nullopt, 1},
      {"blocked twice, then free", {fail(blocked), fail(blocked), Status{}}, std::nullopt, 3},
      {"blocked, then a fatal end", {fail(blocked), fail(Error("fatal"))}, "fatal", 2},
      {"not retried at all", {fail(Error("fatal"))}, "fatal", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunContext ctx;
    size_t tries = 1;
    std::vector<std::string> reported;
    Status outcome = retryBlockedStart(
        ctx, c.outcomes[0], [&] { return c.outcomes.at(tries++); },
        [&](const Error& error, Clock::duration) { reported.push_back(error.message()); }, noPause);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(reported.size(), c.tries - 1) << "each blocked try is reported before the pause";
    if (c.error) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), *c.error);
    } else {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    }
  }

  // A stop during the pause ends the wait at once, as a clean stop.
  RunContext ctx;
  Clock::duration announced{};
  Status stopped = retryBlockedStart(
      ctx, fail(blocked), [] { return Status{}; },
      [&](const Error&, Clock::duration pause) {
        announced = pause;
        ctx.cancel();
      });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(ErrorKind::cancelled));
  EXPECT_EQ(announced, std::chrono::seconds(10)) << "the default schedule";
}

// The service secures its own folder only, but that one however -state
// spells it: a spelling that slipped through would take a folder another
// user made as it is.
TEST(Service, TheServicesOwnStateFolderInAnySpelling) {
  const std::string own = "C:\\ProgramData\\Korvel\\agent.json";
  for (const char* path : {"C:\\ProgramData\\Korvel\\agent.json", "c:\\programdata\\KORVEL\\other.json",
                           "C:/ProgramData/Korvel/agent.json", "C:\\ProgramData\\\\Korvel\\.\\agent.json",
                           "C:\\ProgramData\\x\\..\\Korvel\\agent.json"}) {
    EXPECT_TRUE(inServiceStateFolder(path, own)) << path;
  }
  for (const char* path : {"C:\\ProgramData\\agent.json", "C:\\ProgramData\\Korvel\\sub\\agent.json",
                           "D:\\ProgramData\\Korvel\\agent.json", "agent.json"}) {
    EXPECT_FALSE(inServiceStateFolder(path, own)) << path;
  }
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
