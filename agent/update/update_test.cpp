#include "update/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/platform.h"
#include "update/publisher_testing.h"
#include "update/sha256.h"
#include "update/testdata/argv_report.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::argvReportProgram;
using testing_support::waitForReport;

const std::string host(officialDownloadHost);
const std::string goodURL = "https://" + host + "/downloads/korvel-agent-1.2.3.exe";
const std::string goodDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

AgentUpdateCommand command(std::string url = goodURL, std::string digest = goodDigest) {
  return AgentUpdateCommand{"cmd-1", "agent.update", "1.2.3", std::move(url), std::move(digest)};
}

std::string pathText(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// Arguments carried to the restarted agent

TEST(UpdateArgumentsTest, EncodeCompactAndDecodeBack) {
  struct Case {
    std::vector<std::string> arguments;
    std::string json;
  } cases[] = {
      {{}, "[]"},
      {{"-api", "https://api.example/v1", "-name", "web 01"},
       "[\"-api\",\"https://api.example/v1\",\"-name\",\"web 01\"]"},
      {{"a\"b", "C:\\dir\\", "<&>", "na\xc3\xafve", ""},
       "[\"a\\\"b\",\"C:\\\\dir\\\\\",\"\\u003c\\u0026\\u003e\",\"na\xc3\xafve\",\"\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeUpdateArguments(c.arguments), c.json);
    EXPECT_EQ(decodeUpdateArguments(c.json), c.arguments) << c.json;
  }
}

// Arguments that are not UTF-8 text (a POSIX path may hold any byte) come
// back byte for byte, never with replacement characters.
TEST(UpdateArgumentsTest, BytesThatAreNotTextSurvive) {
  const std::vector<std::string> cases[] = {
      {"-state", "/var/lib/k\xe9rvel/agent.json"},
      {"\xff", "", "a", "ab", "abc", "na\xc3\xafve"},
      {"\xc0\xaf"},              // overlong '/'
      {"\xed\xa0\x80"},          // a lone surrogate
      {std::string("a\0b", 3)},  // cannot be on a command line, but must not be lost either
      {"\xf4\x90\x80\x80"},      // past U+10FFFF
  };
  for (const auto& arguments : cases) {
    std::string value = encodeUpdateArguments(arguments);
    EXPECT_EQ(decodeUpdateArguments(value), arguments) << value;
  }
  EXPECT_TRUE(encodeUpdateArguments({"\xff"}).starts_with("base64:"));
  EXPECT_TRUE(decodeUpdateArguments("base64:[\"!!!!\"]").empty());
  EXPECT_TRUE(decodeUpdateArguments("base64:[\"QQ=\"]").empty());
}

TEST(UpdateArgumentsTest, AnythingButAnArrayOfStringsGivesNone) {
  const std::optional<std::string> values[] = {
      std::nullopt, "", "[", "not json", "{\"a\":1}", "\"text\"", "[1,2]", "[\"a\",1]", "[\"a\"] [\"b\"]", "null",
  };
  for (const auto& value : values) {
    EXPECT_TRUE(decodeUpdateArguments(value).empty()) << value.value_or("(missing)");
  }
  EXPECT_EQ(decodeUpdateArguments(" [\"x\"] \n"), std::vector<std::string>{"x"});
}

// ---------------------------------------------------------------------------
// Hand-over to the helper

class HandOverTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvel-handover-" + std::to_string(processId()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    standIn_ = argvReportProgram();
    ASSERT_FALSE(standIn_.empty()) << "KORVEL_ARGV_REPORT names no stand-in program";
    target_ = pathText(dir_ / "korvel-agent.exe");
    staged_ = target_ + ".update";
    backup_ = target_ + ".previous";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::string standIn_, target_, staged_, backup_;
};

const std::vector<std::string> trickyArguments = {
    "-api",
    "https://api.example/v1/",
    "-name",
    "Web \"Edge\" 01",
    "-state",
    "C:\\Program Files\\Korvel\\",
    "",
    "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac",
    "\\\\server\\share\\",
    "-interval=30s",
};

// The helper is a fresh copy of the running agent, never the staged build,
// and learns all it needs from its command line and KORVEL_UPDATE_ARGS.
TEST_F(HandOverTest, HelperIsAFreshCopyOfTheAgent) {
  // The "running agent" is the stand-in, which reports how it was started.
  fs::copy_file(standIn_, target_);
  // Something left where the helper goes is replaced, not reused.
  ASSERT_TRUE(writeFile(target_ + ".helper", "left over", 0666).has_value());
  auto env = withEnvironmentEntry(environment(), "KORVEL_REPORT_FILE", pathText(dir_ / "report.json"));
  // A restarted agent inherited the variable; the helper sees only the new value.
  env.push_back("KORVEL_UPDATE_ARGS=[\"stale\"]");
  AgentSettings agent{"state dir/agent.json", 30s, 3s};
  ASSERT_TRUE(startUpdateHelper(target_, 4242, command(), agent, trickyArguments, env).has_value());

  auto report = waitForReport(pathText(dir_ / "report.json"));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const std::string helper = target_ + ".helper";
  EXPECT_EQ(report->args,
            (std::vector<std::string>{helper, "-apply-update", target_, "-wait-pid", "4242", "-update-id", "cmd-1",
                                      "-update-sha256", goodDigest, "-state", "state dir/agent.json", "-interval",
                                      "30s", "-update-grace", "3s"}));
  ASSERT_TRUE(report->updateArgs.has_value());
  EXPECT_EQ(*report->updateArgs, encodeUpdateArguments(trickyArguments));
  EXPECT_TRUE(fs::equivalent(fs::u8path(report->cwd), fs::current_path())) << "the agent's working directory";
  EXPECT_EQ(readFile(helper).value_or(""), readFile(standIn_).value_or("?"));
}

TEST_F(HandOverTest, HelperThatCannotBeMade) {
  auto started = startUpdateHelper(target_, 4242, command(), AgentSettings{}, {}, environment());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with("start update helper: open " + target_))
      << started.error().message();
}

// ---------------------------------------------------------------------------
// The helper's work

// An agent process as the helper sees it, scripted: it reports healthy
// (leaves the mark) at its `healthyAt`-th look, or ends with `exitAt`.
struct ScriptedAgent final : WatchedProcess {
  struct Script {
    int healthyAt = -1;
    int exitAt = -1;
    int status = 0;
  };
  ScriptedAgent(Script script, std::string health, int* stops) : s(script), health(std::move(health)), stops(stops) {}
  Result<std::optional<int>> exitStatus() override {
    int look = looks++;
    if (look == s.healthyAt) (void)writeFile(health, "ok\n");
    if (s.exitAt >= 0 && look >= s.exitAt) return std::optional<int>{s.status};
    return std::optional<int>{};
  }
  void stop() override { ++*stops; }
  Script s;
  std::string health;
  int* stops;
  int looks = 0;
};

std::string digestOf(std::string_view bytes) {
  auto hash = Sha256::create().value();
  (void)hash.update(bytes);
  return hash.hexDigest().value();
}

class ApplyTest : public HandOverTest {
 protected:
  void SetUp() override {
    HandOverTest::SetUp();
    ASSERT_TRUE(writeFile(target_, oldAgent_, executableMode).has_value());
    ASSERT_TRUE(writeFile(staged_, newAgent_, executableMode).has_value());
    state_ = pathText(dir_ / "agent.json");
    handOver_ = UpdateHandOver{target_, 4242, "cmd-9", digestOf(newAgent_), state_, 300ms};
    settings_.waitForExit = [this](long long pid, Clock::duration limit) -> Status {
      waited_.emplace_back(pid, limit);
      return {};
    };
    settings_.updateArguments = [] { return std::optional<std::string>(encodeUpdateArguments({"-name", "web"})); };
    settings_.environment = [] { return std::vector<std::string>{"PATH=/bin", "KORVEL_UPDATE_HEALTH=stale"}; };
    settings_.pollPause = 5ms;
    settings_.startAgent = [this](const ProcessSpec& spec) -> Result<std::unique_ptr<WatchedProcess>> {
      started_.push_back(spec);
      if (started_.size() == 1 && newFails_) return fail(std::string("exec format error"));
      ScriptedAgent::Script script = started_.size() == 1 ? newScript_ : ScriptedAgent::Script{};
      return std::unique_ptr<WatchedProcess>(
          std::make_unique<ScriptedAgent>(script, updateHealthPath(state_), &stops_));
    };
  }

  std::optional<std::string> healthVariable(const ProcessSpec& spec) {
    for (const std::string& entry : spec.environment.value_or(std::vector<std::string>{})) {
      if (entry.starts_with("KORVEL_UPDATE_HEALTH=")) return entry.substr(entry.find('=') + 1);
    }
    return std::nullopt;
  }

  const std::string oldAgent_ = "old agent";
  const std::string newAgent_ = "new agent";
  std::string state_;
  UpdateHandOver handOver_;
  UpdateHelperSettings settings_;
  std::vector<std::pair<long long, Clock::duration>> waited_;
  std::vector<ProcessSpec> started_;
  ScriptedAgent::Script newScript_;
  bool newFails_ = false;
  int stops_ = 0;
};

TEST_F(ApplyTest, HealthyNewVersionStays) {
  ASSERT_TRUE(writeFile(backup_, "agent from the update before", executableMode).has_value());
  newScript_.healthyAt = 3;
  ASSERT_TRUE(applyStagedUpdate(handOver_, settings_).has_value());

  EXPECT_EQ(waited_, (std::vector<std::pair<long long, Clock::duration>>{{4242, 30s}}));
  EXPECT_EQ(readFile(target_).value_or(""), newAgent_);
  EXPECT_EQ(readFile(backup_).value_or(""), oldAgent_);
  EXPECT_TRUE(pathExists(staged_)) << "the staged file stays";
  EXPECT_FALSE(pathExists(target_ + ".new"));
  EXPECT_FALSE(pathExists(updateResultPath(state_)));
  EXPECT_FALSE(pathExists(updateHealthPath(state_))) << "the mark is consumed";
  EXPECT_EQ(stops_, 0);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].program, target_);
  EXPECT_EQ(started_[0].arguments, (std::vector<std::string>{target_, "-name", "web"}));
  EXPECT_EQ(started_[0].workingDirectory, dirName(target_));
  EXPECT_EQ(healthVariable(started_[0]), updateHealthPath(state_));
  EXPECT_EQ(started_[0].outputPath, joinPath(dirName(target_), "korvel-agent-update.log"));
}

// Every way a new version can fail ends with the old one back in place,
// started again with the same arguments, and the reason kept for it to
// report.
TEST_F(ApplyTest, FailingNewVersionIsRolledBack) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string why;
    bool stopped;
  } cases[] = {
      {"exits at once", [this] { newScript_ = {-1, 0, 3}; }, "new version exited with status 3", false},
      {"exits later", [this] { newScript_ = {-1, 4, 70}; }, "new version exited with status 70", false},
      {"cannot start", [this] { newFails_ = true; }, "restart updated agent: exec format error", false},
      {"stays silent", [] {}, "new version sent no heartbeat within 300ms", true},
      {"staged bytes differ from the verified ones",
       [this] { ASSERT_TRUE(writeFile(staged_, "tampered", executableMode).has_value()); },
       "install update: update checksum does not match", false},
      {"staged file missing", [this] { (void)removeFile(staged_); }, "install update: open ", false},
      // Judged on the verified copy about to go in place, against the
      // helper's own (the known-good agent's) publisher.
      {"signed by another publisher",
       [this] {
         settings_.helperPath = [this] { return Result<std::string>(dir_.string() + "/helper"); };
         settings_.signatures = std::make_shared<ScriptedSignatures>(std::map<std::string, FileSignature>{
             {dir_.string() + "/helper", {FileSignature::State::valid, "CN=Korvel", ""}},
             {target_ + ".new", {FileSignature::State::valid, "CN=Other", ""}}});
       },
       "install update: update is not signed by the agent's publisher: it is signed by \"CN=Other\", the agent "
       "by \"CN=Korvel\"",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto applied = applyStagedUpdate(handOver_, settings_);
    ASSERT_FALSE(applied.has_value());
    const std::string error = "update rolled back: " + c.why;
    EXPECT_TRUE(applied.error().message().starts_with(error)) << applied.error().message();
    EXPECT_EQ(readFile(target_).value_or(""), oldAgent_);
    EXPECT_FALSE(pathExists(target_ + ".new"));
    EXPECT_EQ(stops_, c.stopped ? 1 : 0);

    // The old agent runs again, unwatched, with its own arguments.
    ASSERT_FALSE(started_.empty());
    const ProcessSpec& old = started_.back();
    EXPECT_EQ(old.program, target_);
    EXPECT_EQ(old.arguments, (std::vector<std::string>{target_, "-name", "web"}));
    EXPECT_EQ(healthVariable(old), std::nullopt);

    auto kept = readFile(updateResultPath(state_));
    ASSERT_TRUE(kept.has_value());
    std::map<std::string, std::string> result;
    auto parsed = json::parseStrict(*kept);
    ASSERT_TRUE(parsed.has_value()) << *kept;
    for (json::Value member : parsed->root().children()) result[std::string(member.key())] = member.text();
    EXPECT_EQ(result.size(), 3u) << *kept;
    EXPECT_EQ(result["id"], "cmd-9");
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["error"], applied.error().message());
    TearDown();
    started_.clear();
    waited_.clear();
    newScript_ = {};
    newFails_ = false;
    stops_ = 0;
    settings_.helperPath = {};
    settings_.signatures = nullptr;
  }
}

// A build of the helper's own publisher goes in; the signature is read from
// the verified copy, never from the staged file someone could still change.
TEST_F(ApplyTest, SamePublisherIsInstalled) {
  const std::string helper = dir_.string() + "/helper";
  settings_.helperPath = [helper] { return Result<std::string>(helper); };
  auto signatures = std::make_shared<ScriptedSignatures>(
      std::map<std::string, FileSignature>{{helper, {FileSignature::State::valid, "CN=Korvel", ""}},
                                           {target_ + ".new", {FileSignature::State::valid, "CN=Korvel", ""}}});
  settings_.signatures = signatures;
  newScript_.healthyAt = 1;
  ASSERT_TRUE(applyStagedUpdate(handOver_, settings_).has_value());
  EXPECT_EQ(readFile(target_).value_or(""), newAgent_);
  EXPECT_EQ(signatures->reads, (std::vector<std::string>{helper, target_ + ".new"}));
}

// A console agent that ends cleanly during the watch (a signal, or someone
// ending it) has not proved itself: unlike a stopped service, which is left
// stopped, it is rolled back and the old version started again, since a
// console agent has nobody to start it but the helper.
TEST_F(ApplyTest, CleanExitOfAConsoleAgentRestartsTheOldOne) {
  newScript_ = {-1, 2, 0};
  auto applied = applyStagedUpdate(handOver_, settings_);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "update rolled back: new version exited with status 0");
  EXPECT_EQ(readFile(target_).value_or(""), oldAgent_);
  EXPECT_NE(readFile(updateResultPath(state_)).value_or("").find(applied.error().message()), std::string::npos);
  ASSERT_EQ(started_.size(), 2u) << "the old version is started again";
  EXPECT_EQ(started_[1].arguments, (std::vector<std::string>{target_, "-name", "web"}));
  EXPECT_EQ(healthVariable(started_[1]), std::nullopt);
  EXPECT_EQ(stops_, 0);
}

// The watch of an agent with the largest interval, or the largest grace,
// lasts practically for ever: it must not wrap round into the past and roll
// a healthy agent back at its first look.
TEST_F(ApplyTest, LongestWatchDoesNotEndAtOnce) {
  for (Duration interval : {Duration::max(), Duration(std::chrono::hours(2562047))}) {
    SetUp();
    handOver_.watchWindow = updateWatchWindow(interval, std::chrono::hours(2562047));
    newScript_.healthyAt = 3;
    auto applied = applyStagedUpdate(handOver_, settings_);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    EXPECT_EQ(readFile(target_).value_or(""), newAgent_);
    TearDown();
    started_.clear();
  }
}

TEST(UpdateWatchWindow, AddsAndSaturates) {
  struct Case {
    Duration interval, grace;
    Clock::duration window;
  } cases[] = {
      {15s, 2min, 135s},
      {5s, 0s, 5s},
      {Duration::max(), 2min, Duration::max()},
      {std::chrono::hours(2562047), std::chrono::hours(2562047), Duration::max()},
      {Duration::max(), Duration::max(), Duration::max()},
      // Negative parts count as none.
      {30s, -10s, 30s},
      {-30s, 2min, 2min},
      {Duration::min(), Duration::min(), 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updateWatchWindow(c.interval, c.grace), c.window)
        << formatDuration(c.interval) << " + " << formatDuration(c.grace);
  }
}

// A hand-over whose agent settings nobody knows installs the new version
// and starts it like any restart (no mark to leave, no output file), and
// counts that as done: only a swap or a start that fails is rolled back.
TEST_F(ApplyTest, UnwatchedHandOverInstallsAndStarts) {
  handOver_.watch = false;
  newScript_ = {-1, 0, 1};  // ends at once: nobody looks
  ASSERT_TRUE(applyStagedUpdate(handOver_, settings_).has_value());
  EXPECT_EQ(readFile(target_).value_or(""), newAgent_);
  EXPECT_EQ(readFile(backup_).value_or(""), oldAgent_);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].arguments, (std::vector<std::string>{target_, "-name", "web"}));
  EXPECT_EQ(healthVariable(started_[0]), std::nullopt);
  EXPECT_EQ(started_[0].outputPath, "");
  EXPECT_FALSE(pathExists(updateResultPath(state_)));

  SetUp();
  started_.clear();
  handOver_.watch = false;
  newFails_ = true;
  auto applied = applyStagedUpdate(handOver_, settings_);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "update rolled back: restart updated agent: exec format error");
  EXPECT_EQ(readFile(target_).value_or(""), oldAgent_);
  EXPECT_EQ(started_.size(), 2u) << "the old version is started again";
}

// An agent of an earlier build hands over without a command id: it never
// reads a kept result, and a later build would report it for a command it
// never had, so a rollback keeps none.
TEST_F(ApplyTest, HandOverWithoutCommandIdKeepsNoResult) {
  handOver_.commandID.clear();
  handOver_.sha256.clear();  // nor a digest: the staged file is the helper itself
  newScript_ = {-1, 0, 3};
  auto applied = applyStagedUpdate(handOver_, settings_);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "update rolled back: new version exited with status 3");
  EXPECT_EQ(readFile(target_).value_or(""), oldAgent_);
  EXPECT_FALSE(pathExists(updateResultPath(state_)));
  EXPECT_EQ(started_.size(), 2u);
}

// An agent that runs as a service is started as that service every time:
// the watched start names the health mark, the old version's does not, and
// no process of the helper's own is ever started.
TEST_F(ApplyTest, ServiceIsStartedThroughItsManager) {
  struct Case {
    std::string name;
    ScriptedAgent::Script script;
    bool startFails;
    std::vector<std::vector<std::string>> starts;  // the start arguments, in order
    std::string error;                             // empty: installed
  };
  const std::vector<std::string> watched = {"-update-health", updateHealthPath(state_)};
  const Case cases[] = {
      {"healthy", {2, -1, 0}, false, {watched}, ""},
      {"stops with a service-specific code",
       {-1, 1, 1},
       false,
       {watched, {}},
       "update rolled back: new version exited with status 1"},
      {"cannot start",
       {},
       true,
       {watched, {}},
       "update rolled back: restart updated agent: start service KorvelAgent: "
       "The executable program that this service is configured to run in "
       "does not contain a resource section"},
      {"stays silent", {}, false, {watched, {}}, "update rolled back: new version sent no heartbeat within 300ms"},
      // A clean stop is someone's wish (an operator, a shutdown): the old
      // version goes back in place but the service stays stopped.
      {"stopped cleanly",
       {-1, 1, 0},
       false,
       {watched},
       "update rolled back: the service was stopped before the new version sent a heartbeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<std::pair<std::string, std::vector<std::string>>> serviceStarts;
    settings_.serviceName = [] { return std::optional<std::string>("KorvelAgent"); };
    settings_.startService = [&](const std::string& name,
                                 const std::vector<std::string>& arguments) -> Result<std::unique_ptr<WatchedProcess>> {
      serviceStarts.emplace_back(name, arguments);
      if (serviceStarts.size() == 1 && c.startFails) {
        return fail(
            "start service KorvelAgent: The executable program that this service is configured to run in "
            "does not contain a resource section");
      }
      ScriptedAgent::Script script = serviceStarts.size() == 1 ? c.script : ScriptedAgent::Script{};
      return std::unique_ptr<WatchedProcess>(
          std::make_unique<ScriptedAgent>(script, updateHealthPath(state_), &stops_));
    };
    auto applied = applyStagedUpdate(handOver_, settings_);
    EXPECT_TRUE(started_.empty()) << "a console agent was started for a service";
    std::vector<std::vector<std::string>> starts;
    for (auto& [name, arguments] : serviceStarts) {
      EXPECT_EQ(name, "KorvelAgent");
      starts.push_back(arguments);
    }
    EXPECT_EQ(starts, c.starts);
    if (c.error.empty()) {
      ASSERT_TRUE(applied.has_value()) << applied.error().message();
      EXPECT_EQ(readFile(target_).value_or(""), newAgent_);
    } else {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().message(), c.error);
      EXPECT_EQ(readFile(target_).value_or(""), oldAgent_);
      EXPECT_NE(readFile(updateResultPath(state_)).value_or("").find(c.error), std::string::npos);
    }
    TearDown();
    started_.clear();
    stops_ = 0;
  }
}

// The helper's log lies beside the executable, for a service too: the
// service's agent.log keeps one writer.
TEST(UpdateLogPath, BesideTheExecutable) {
  const std::string folder = nativePathStyle() == PathStyle::windows ? "C:\\Korvel\\" : "/opt/korvel/";
  const std::string data = nativePathStyle() == PathStyle::windows ? "C:\\ProgramData\\Korvel\\" : "/var/lib/korvel/";
  for (const std::string& state : {data + "agent.json", std::string("agent.json")}) {
    UpdateHandOver handOver{folder + "korvel-agent", 7, "c", "d", state};
    EXPECT_EQ(updateLogPath(handOver), folder + "korvel-agent-update.log");
  }
}

// An agent that outlasts the wait keeps its executable; once it is gone (or
// after a last, longer wait) it is started again, unchanged, and reports why.
TEST_F(ApplyTest, AgentThatDoesNotEndKeepsItsExecutable) {
  settings_.waitForExit = [this](long long pid, Clock::duration limit) -> Status {
    waited_.emplace_back(pid, limit);
    EXPECT_TRUE(started_.empty()) << "started while the old agent may still run";
    return fail("process 4242 still runs after " + formatDuration(std::chrono::duration_cast<Duration>(limit)));
  };
  auto applied = applyStagedUpdate(handOver_, settings_);
  ASSERT_FALSE(applied.has_value());
  const std::string error = "wait for running agent 4242: process 4242 still runs after 30s";
  EXPECT_EQ(applied.error().message(), error);
  EXPECT_EQ(waited_, (std::vector<std::pair<long long, Clock::duration>>{{4242, 30s}, {4242, 600s}}));
  EXPECT_EQ(readFile(target_).value_or(""), oldAgent_);
  EXPECT_FALSE(pathExists(backup_));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].arguments, (std::vector<std::string>{target_, "-name", "web"}));
  EXPECT_NE(readFile(updateResultPath(state_)).value_or("").find("\"error\":\"" + error + "\""), std::string::npos);
}

TEST_F(ApplyTest, BadArgumentsTouchNothing) {
  for (auto [target, pid] : {std::pair<std::string, long long>{target_, 0}, {target_, -5}, {"", 42}}) {
    handOver_.target = target;
    handOver_.waitPID = pid;
    auto applied = applyStagedUpdate(handOver_, settings_);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().message(), "invalid update helper arguments");
  }
  EXPECT_TRUE(waited_.empty());
  EXPECT_EQ(readFile(target_).value_or(""), oldAgent_);
  EXPECT_FALSE(pathExists(backup_));
}

// A relative state path is the agent's, which runs in the executable's
// folder: the result goes there, whatever the helper's working directory.
TEST_F(ApplyTest, RelativeStatePathIsTheAgentsFolder) {
  handOver_.statePath = "agent.json";
  newScript_ = {-1, 0, 1};
  ASSERT_FALSE(applyStagedUpdate(handOver_, settings_).has_value());
  EXPECT_TRUE(pathExists(updateResultPath(pathText(dir_ / "agent.json"))));
  EXPECT_EQ(healthVariable(started_.front()), updateHealthPath(pathText(dir_ / "agent.json")));
}

// The helper cut off at any step of its file work (power loss, a killed
// process): from that step on nothing more reaches the disk. Writes at the
// cut get only half their bytes through.
class CutOffFiles final : public SwapFiles {
 public:
  explicit CutOffFiles(int cutAt) : cutAt_(cutAt) {}

  bool reached() const { return steps_ > cutAt_; }

  Result<std::unique_ptr<File>> openForCopy(const std::string& path) override {
    if (cut()) return fail(std::string("cut off"));
    return SwapFiles::openForCopy(path);
  }
  Result<std::unique_ptr<File>> createNew(const std::string& path, unsigned mode) override {
    if (cut()) return fail(std::string("cut off"));
    auto file = SwapFiles::createNew(path, mode);
    if (!file) return file;
    return std::unique_ptr<File>(std::make_unique<CutOffFile>(std::move(*file), this));
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (cut()) return fail(std::string("cut off"));
    return SwapFiles::rename(from, to);
  }
  Status remove(const std::string& path) override {
    if (cut()) return fail(std::string("cut off"));
    return SwapFiles::remove(path);
  }

 private:
  struct CutOffFile final : File {
    CutOffFile(std::unique_ptr<File> inner, CutOffFiles* owner) : inner(std::move(inner)), owner(owner) {}
    Status write(std::string_view data) override {
      if (owner->cut()) {
        (void)inner->write(data.substr(0, data.size() / 2));
        return fail(std::string("cut off"));
      }
      return inner->write(data);
    }
    Result<size_t> read(char* buffer, size_t size) override { return inner->read(buffer, size); }
    Status close() override {
      if (owner->cut()) return fail(std::string("cut off"));
      return inner->close();
    }
    Status sync() override {
      if (owner->cut()) return fail(std::string("cut off"));
      return inner->sync();
    }
    std::unique_ptr<File> inner;
    CutOffFiles* owner;
  };

  bool cut() { return steps_++ >= cutAt_; }

  int cutAt_;
  int steps_ = 0;
};

TEST_F(ApplyTest, TargetIsWholeWhereverTheHelperIsCutOff) {
  // Large enough for the copies to take several writes.
  const std::string oldBytes(300000, 'o');
  const std::string newBytes = std::string(200000, 'n') + "end";
  for (int cutAt = 0;; ++cutAt) {
    SCOPED_TRACE("cut off at step " + std::to_string(cutAt));
    ASSERT_TRUE(writeFile(target_, oldBytes, executableMode).has_value());
    ASSERT_TRUE(writeFile(staged_, newBytes, executableMode).has_value());
    (void)removeFile(backup_);
    handOver_.sha256 = digestOf(newBytes);
    auto files = std::make_shared<CutOffFiles>(cutAt);
    settings_.files = files;
    newScript_.healthyAt = 0;
    started_.clear();
    (void)applyStagedUpdate(handOver_, settings_);

    // What the next boot finds: a whole executable, old or new.
    auto found = readFile(target_);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(*found == oldBytes || *found == newBytes) << found->size() << " bytes";
    // Once it is the new one, the old one is whole beside it.
    if (*found == newBytes) {
      EXPECT_EQ(readFile(backup_).value_or(""), oldBytes);
    }
    if (!files->reached()) break;  // the run never got to this step: all steps done
  }
}

}  // namespace
}  // namespace korvel
