#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/temp_dir_testing.h"
#include "controlplane/client_testing.h"
#include "controlplane/identity.h"
#include "pairing/pairing.h"
#include "update/update_result.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using namespace korvel::testing;
namespace fs = std::filesystem;

std::string enrolledAs(int n) {
  return R"({"agentId":"agent-)" + std::to_string(n) + R"(","deviceToken":"token-)" + std::to_string(n) +
         R"(","pairingCode":"PAIR)" + std::to_string(n) + R"("})";
}

// Runs the agent against a scripted control plane. `onHeartbeat` answers
// the n-th loop heartbeat (from 0) and may cancel the run.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { statePath_ = (dir_ / "state" / "agent.json").string(); }

  using HeartbeatScript = std::function<FakeAnswer(const TransportRequest&, int n)>;

  Status runAgainst(HeartbeatScript onHeartbeat, std::string apiURL = fakeApiUrl,
                    std::function<Status(const RunContext&, const AgentUpdateCommand&)> startUpdate = nullptr) {
    int enrollments = 0;
    int heartbeats = 0;
    bool resumed = false;
    transport_ = std::make_shared<FakeTransport>([&](const TransportRequest& r, size_t) -> FakeAnswer {
      if (r.url.path == "/v1/agents/enroll") return answer(200, enrolledAs(++enrollments));
      if (r.body->find("acceptCommands") == std::string::npos) {
        resumed = true;
        return answer(200, R"({"ok":true,"pairingCode":""})");
      }
      return onHeartbeat(r, heartbeats++);
    });
    RunEnvironment environment{transport_,
                               startUpdate ? startUpdate : [](const RunContext&, const AgentUpdateCommand&) {
                                 return Status(fail("update not expected"));
                               }};
    environment.healthPath = healthPath_;
    environment.watchOver = watchOver_;
    ::testing::internal::CaptureStderr();
    auto result =
        runWithRetry(ctx_, apiURL, "web-01", statePath_, 20ms, [](int) { return Duration(1ms); }, environment);
    log_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  // The log's messages without their time stamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log_.size()) {
      size_t end = log_.find('\n', pos);
      out.push_back(log_.substr(pos + 20, end - pos - 20));
      pos = end + 1;
    }
    return out;
  }

  std::vector<TransportRequest> heartbeats() const {
    std::vector<TransportRequest> out;
    for (auto& r : transport_->requests()) {
      if (r.body && r.body->find("acceptCommands") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::string codeFile() const { return pairingCodePath(statePath_); }
  std::string imageFile() const { return pairingQRCodePath(statePath_); }

  ScopedTempDir temp_{"run"};
  const fs::path dir_ = temp_.path() / "home";
  std::string statePath_;
  RunContext ctx_;
  std::shared_ptr<FakeTransport> transport_;
  std::string log_;
  std::string healthPath_;
  std::function<void()> watchOver_;
};

TEST_F(RunTest, FreshStartPublishesFollowsRotationAndPairingAndClearsAtTheEnd) {
  std::vector<std::string> seenCodes;
  auto result = runAgainst([&](const TransportRequest&, int n) {
    seenCodes.push_back(readFile(codeFile()).value_or("<none>") + (pathExists(imageFile()) ? "+png" : ""));
    switch (n) {
      case 0: return answer(200, R"({"ok":true,"pairingCode":"PAIR1"})");
      case 1: return answer(200, R"({"ok":true,"pairingCode":"NEWCODE"})");
      case 2: return answer(200, R"({"ok":true,"pairingCode":""})");
      case 3: return answer(200, R"({"ok":true,"pairingCode":""})");
      default: ctx_.cancel(); return answer(200, R"({"ok":true})");
    }
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(seenCodes, (std::vector<std::string>{"PAIR1\n+png", "PAIR1\n+png", "NEWCODE\n+png", "<none>", "<none>"}));
  // Where the files lie is said once, when they are first written.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Pair this server with code PAIR1",
                                                  "Pairing files written to " + dirName(statePath_),
                                                  "Pairing code rotated; use NEWCODE", "Agent paired successfully"}));
  auto sent = heartbeats();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].url.text(), fakeApiUrl + "/v1/agents/agent-1/heartbeat");
  EXPECT_EQ(sent[0].headers.get("Authorization").value_or(""), "Bearer token-1");
  EXPECT_EQ(sent[0].body->rfind("{\"acceptCommands\":true,\"metrics\":{", 0), 0u) << *sent[0].body;
  EXPECT_FALSE(pathExists(codeFile()));
  EXPECT_FALSE(pathExists(imageFile()));
}

TEST_F(RunTest, RestartOfAPairedAgentResumesAndLeavesNoPairingFiles) {
  ASSERT_TRUE(saveIdentity(statePath_, AgentIdentity{"agent-7", "token-7", fakeApiUrl}).has_value());
  ASSERT_TRUE(publishPairingArtifacts(statePath_, "STALE").has_value());
  bool filesDuringRun = true;
  auto result = runAgainst([&](const TransportRequest& r, int) {
    filesDuringRun = pathExists(codeFile()) || pathExists(imageFile());
    EXPECT_EQ(r.url.path, "/v1/agents/agent-7/heartbeat");
    ctx_.cancel();
    return answer(200, R"({"ok":true,"pairingCode":""})");
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(filesDuringRun);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Resumed agent identity agent-7"}));
}

// A crash between the write and the rename of a replace left copies beside
// the state file, one holding a device token: they are gone before the
// first heartbeat; other files stay.
TEST_F(RunTest, CopiesLeftByACrashedReplaceAreRemovedAtStart) {
  ASSERT_TRUE(saveIdentity(statePath_, AgentIdentity{"agent-7", "token-7", fakeApiUrl}).has_value());
  const std::string left[] = {statePath_ + ".tmp-4242-0", pairingCodePath(statePath_) + ".tmp-4242-1",
                              pairingQRCodePath(statePath_) + ".tmp-4242-2"};
  for (const auto& path : left) ASSERT_TRUE(writeFile(path, "{\"deviceToken\":\"token-6\"}").has_value());
  const std::string other = statePath_ + ".bak";
  ASSERT_TRUE(writeFile(other, "kept").has_value());
  std::vector<bool> leftDuringRun;
  auto result = runAgainst([&](const TransportRequest&, int) {
    for (const auto& path : left) leftDuringRun.push_back(pathExists(path));
    ctx_.cancel();
    return answer(200, R"({"ok":true,"pairingCode":""})");
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(leftDuringRun, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(pathExists(other));
  EXPECT_EQ(loadIdentity(statePath_).value_or(AgentIdentity{}).deviceToken, "token-7");
}

TEST_F(RunTest, ConfigurationIsAdoptedWholeFromEachAnswer) {
  std::vector<std::string> bodies;
  auto result = runAgainst([&](const TransportRequest& r, int n) {
    bodies.push_back(*r.body);
    if (n == 0) {
      return answer(
          200,
          R"({"ok":true,"pairingCode":"PAIR1","configuration":{"minecraft":{"enabled":true,"host":"127.0.0.1","port":1}}})");
    }
    if (n == 2) ctx_.cancel();
    return answer(200, R"({"ok":true,"pairingCode":"PAIR1"})");
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].find("\"minecraft\":"), std::string::npos);
  EXPECT_NE(bodies[0].find("\"checks\":[]"), std::string::npos);
  EXPECT_NE(bodies[1].find("\"minecraft\":{\"online\":false"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("\"checks\":[{\"kind\":\"minecraft\",\"name\":\"127.0.0.1:1\",\"healthy\":false"),
            std::string::npos);
  EXPECT_EQ(bodies[2].find("\"minecraft\":"), std::string::npos) << "an answer without configuration turns it off";
}

TEST_F(RunTest, FailedCommandResultIsKeptThroughFailuresAndRevocationUntilDelivered) {
  std::vector<std::string> bodies;
  auto result = runAgainst(
      [&](const TransportRequest& r, int n) {
        bodies.push_back(r.url.path + " " + r.headers.get("Authorization").value_or("") + " " + *r.body);
        switch (n) {
          case 0:
            return answer(
                200,
                R"({"ok":true,"pairingCode":"PAIR1","command":{"id":"c1","type":"agent.update","targetVersion":"0.2.0"}})");
          case 1: return answer(500, "ignored");
          case 2: return answer(401, "");
          case 3: return answer(200, R"({"ok":true,"pairingCode":"PAIR2"})");
          default: ctx_.cancel(); return answer(200, R"({"ok":true,"pairingCode":"PAIR2"})");
        }
      },
      fakeApiUrl,
      [](const RunContext&, const AgentUpdateCommand& c) -> Status {
        EXPECT_EQ(c.id, "c1");
        return fail("invalid update command");
      });
  ASSERT_TRUE(result.has_value());
  const std::string pending =
      R"({"acceptCommands":true,"commandResult":{"id":"c1","status":"failed","error":"invalid update command"},"metrics":)";
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0].find("commandResult"), std::string::npos);
  EXPECT_NE(bodies[1].find("/v1/agents/agent-1/heartbeat Bearer token-1 " + pending), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find("/v1/agents/agent-1/heartbeat Bearer token-1 " + pending), std::string::npos);
  EXPECT_NE(bodies[3].find("/v1/agents/agent-2/heartbeat Bearer token-2 " + pending), std::string::npos) << bodies[3];
  EXPECT_EQ(bodies[4].find("commandResult"), std::string::npos) << "delivered, so cleared";
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Pair this server with code PAIR1",
                            "Pairing files written to " + dirName(statePath_),
                            "Installing Korvel Agent 0.2.0",
                            "Agent update failed: invalid update command",
                            "heartbeat failed: Korvel API returned 500 Internal Server Error",
                            "Agent access was revoked; enrolling a new identity",
                            "Pair this server again with code PAIR2",
                        }));
  EXPECT_EQ(loadIdentity(statePath_)->agentId, "agent-2");
  // The enroll request after the revocation came without resuming: the file was gone.
  auto all = transport_->requests();
  size_t enrolls = 0;
  for (auto& r : all) enrolls += r.url.path == "/v1/agents/enroll";
  EXPECT_EQ(enrolls, 2u);
}

// An update its helper rolled back left its result beside the state file;
// the restarted agent reports it until a heartbeat carrying it succeeds,
// and only then forgets it. An agent the helper watches marks its health
// after its first accepted heartbeat, not before.
TEST_F(RunTest, RolledBackUpdateIsReportedAndHealthMarkedAfterAnAcceptedHeartbeat) {
  const std::string resultFile = updateResultPath(statePath_);
  healthPath_ = (dir_ / "state" / "agent.json.update-health").string();
  fs::create_directories(dir_ / "state");
  ASSERT_TRUE(
      writeFile(resultFile,
                R"({"id":"cmd-7","status":"failed","error":"update rolled back: new version exited with status 3"})")
          .has_value());
  std::vector<bool> resultFileThere, healthThere, watchOverThere;
  // The watch ends with the mark: a console agent then stops writing to the
  // helper's log.
  bool watchOver = false;
  watchOver_ = [&] {
    EXPECT_FALSE(watchOver) << "once";
    EXPECT_TRUE(pathExists(healthPath_)) << "after the mark";
    watchOver = true;
  };
  auto result = runAgainst([&](const TransportRequest&, int n) {
    resultFileThere.push_back(pathExists(resultFile));
    healthThere.push_back(pathExists(healthPath_));
    watchOverThere.push_back(watchOver);
    switch (n) {
      case 0: return answer(500);
      case 1: return answer(200, R"({"ok":true,"pairingCode":""})");
      default: ctx_.cancel(); return answer(200, R"({"ok":true})");
    }
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::string carried =
      R"("commandResult":{"id":"cmd-7","status":"failed","error":"update rolled back: new version exited with status 3"})";
  auto sent = heartbeats();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_NE(sent[0].body->find(carried), std::string::npos) << *sent[0].body;
  EXPECT_NE(sent[1].body->find(carried), std::string::npos) << "sent again after a failed heartbeat";
  EXPECT_EQ(sent[2].body->find("commandResult"), std::string::npos) << "delivered once accepted";
  EXPECT_EQ(resultFileThere, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(healthThere, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(watchOverThere, (std::vector<bool>{false, false, true}));
}

TEST_F(RunTest, BadAnswersAreLoggedAndTheLoopGoesOnWithItsIdentity) {
  const std::string huge = R"({"ok":true,"pairingCode":"PAIR1","padding":")" + std::string(8 << 20, 'x') + R"("})";
  auto result = runAgainst([&](const TransportRequest&, int n) {
    switch (n) {
      case 0: return answer(200, "<html>garbage</html>");
      case 1: return answer(204);
      case 2: return answer(200, R"({"ok":true,"pairingCode":)");
      case 3: return answer(200, R"({"ok":"yes"})");
      case 4: return answer(200, huge);
      default: ctx_.cancel(); return answer(200, R"({"ok":true,"pairingCode":"PAIR1"})");
    }
  });
  ASSERT_TRUE(result.has_value());
  auto lines = messages();
  ASSERT_EQ(lines.size(), 7u) << log_;
  EXPECT_EQ(lines[0], "Pair this server with code PAIR1");
  for (size_t i = 2; i < 7; ++i) EXPECT_EQ(lines[i].rfind("heartbeat failed: ", 0), 0u) << lines[i];
  // An answer of 8 MiB is no real answer: it is refused, not decoded.
  EXPECT_EQ(lines[6], "heartbeat failed: control-plane answer exceeds 1048576 bytes");
  EXPECT_EQ(heartbeats().size(), 6u) << "every tick still sends its heartbeat";
  EXPECT_EQ(loadIdentity(statePath_).value(), (AgentIdentity{"agent-1", "token-1", fakeApiUrl}))
      << "no bad answer touches the stored identity";
}

TEST_F(RunTest, HandedOverUpdateEndsTheRunCleanly) {
  int heartbeatsAfter = 0;
  auto result = runAgainst(
      [&](const TransportRequest&, int n) {
        if (n > 0) ++heartbeatsAfter;
        return answer(
            200, R"({"ok":true,"pairingCode":"PAIR1","command":{"id":"c1","type":"agent.update","targetVersion":""}})");
      },
      fakeApiUrl, [](const RunContext&, const AgentUpdateCommand&) { return Status{}; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(heartbeatsAfter, 0);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Pair this server with code PAIR1",
                                                  "Pairing files written to " + dirName(statePath_),
                                                  "Installing Korvel Agent ", "Agent update staged; restarting"}));
  EXPECT_FALSE(pathExists(codeFile()));
}

TEST_F(RunTest, TrailingSlashesAreRemovedFromTheBaseURL) {
  auto result = runAgainst(
      [&](const TransportRequest&, int) {
        ctx_.cancel();
        return answer(200, R"({"ok":true,"pairingCode":"PAIR1"})");
      },
      fakeApiUrl + "///");
  ASSERT_TRUE(result.has_value());
  for (auto& r : transport_->requests())
    EXPECT_EQ(r.url.text().rfind(fakeApiUrl + "/v1/agents/", 0), 0u) << r.url.text();
  EXPECT_EQ(loadIdentity(statePath_)->apiUrl, fakeApiUrl);
}

TEST_F(RunTest, CancellationDuringTheFirstEnrollmentEndsWithoutError) {
  ASSERT_TRUE(publishPairingArtifacts(statePath_, "STALE").has_value());
  transport_ = std::make_shared<FakeTransport>([&](const TransportRequest&, size_t n) -> FakeAnswer {
    if (n == 2) ctx_.cancel();
    return answer(503, "");
  });
  ::testing::internal::CaptureStderr();
  auto result = runWithRetry(
      ctx_, fakeApiUrl, "web-01", statePath_, 20ms, [](int) { return Duration(1ms); },
      RunEnvironment{transport_, nullptr});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(transport_->requests().size(), 3u);
  EXPECT_FALSE(pathExists(codeFile()));
  EXPECT_FALSE(pathExists(imageFile()));
}

}  // namespace
}  // namespace korvel
