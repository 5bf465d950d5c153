/*
 * Exercises one-shot and repeated enrollment against a scripted transport and a real state file in
 * a temporary folder. A handler passed to clientWith plays the control plane; the code under test
 * runs, and the result is judged by the returned identity or error, the requests the transport
 * recorded, the state file left behind and, in several tests, the text logged to stderr. Captured
 * stderr is fetched right after the call, before an assertion can leave the test with the capture
 * still open. Tests of the repeated form pass their own retry schedule, which both shortens the
 * waits and lets a test act at a known point between two attempts.
 */
#include "controlplane/enrollment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "controlplane/client_testing.h"
#include "net/http_client.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using namespace korvel::testing;
namespace fs = std::filesystem;
// A complete enrollment answer. Its ID and token differ from the agent-1 and token-1 that
// storeIdentity writes, so a test can tell a new identity from a resumed one.
const std::string kEnrolled = R"({"agentId":"agent-2","deviceToken":"token-2","pairingCode":"PAIR22"})";

// Holds the state path, the metrics snapshot, the transport and the run context. GoogleTest builds
// a new fixture object for each test, so neither files nor recorded requests carry over from one
// test to the next.
class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    statePath_ = (dir_ / "agent.json").string();
    metrics_.hostname = "web-01";
    metrics_.agentVersion = "0.1.5";
    metrics_.capabilities = {"agent.update"};
  }

  // Replaces transport_ with a new one, so requests() afterwards covers this client alone. The
  // tests that loop rely on this when they expect one request in every round. The transport is
  // shared with the client so that the test can still read what was sent.
  Client clientWith(FakeTransport::Handler handler) {
    transport_ = std::make_shared<FakeTransport>(std::move(handler));
    return makeClient(fakeApiUrl, transport_);
  }

  // Writes the state file as an earlier run would have left it. The URL is a parameter because
  // obtainIdentity resumes only when it equals the client's base URL.
  void storeIdentity(const std::string& apiURL) {
    ASSERT_TRUE(saveIdentity(statePath_, AgentIdentity{"agent-1", "token-1", apiURL}).has_value());
  }

  ScopedTempDir temp_{"enroll"};
  // Initialised from temp_, so it must stay declared after it. The folder itself is not created
  // here: a test either lets saveIdentity create it or makes it by hand.
  const fs::path dir_ = temp_.path() / "state";
  std::string statePath_;
  Metrics metrics_;
  std::shared_ptr<FakeTransport> transport_;
  RunContext ctx_;
};

TEST_F(EnrollmentTest, FirstStartEnrollsWithoutAuthorizationAndSaves) {
  auto api = clientWith([](const TransportRequest&, size_t) -> FakeAnswer { return answer(200, kEnrolled); });
  ::testing::internal::CaptureStderr();
  auto result = ensureEnrollment(ctx_, api, "web-01", metrics_, statePath_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->pairingCode, "PAIR22");
  EXPECT_EQ(result->identity, (AgentIdentity{"agent-2", "token-2", fakeApiUrl}));
  // A missing state file is the normal first start, so notFound must not produce the "Ignoring
  // invalid agent state" line.
  EXPECT_EQ(log, "");
  auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url.text(), fakeApiUrl + "/v1/agents/enroll");
  EXPECT_FALSE(requests[0].headers.has("Authorization"));
  // The expected prefix is 11 characters long, hence substr(0, 11). Together with the next check
  // it fixes the member order: metrics first, name last.
  EXPECT_EQ(requests[0].body->substr(0, 11), "{\"metrics\":");
  EXPECT_NE(requests[0].body->find(",\"name\":\"web-01\"}"), std::string::npos);
  EXPECT_EQ(loadIdentity(statePath_).value(), result->identity);
}

TEST_F(EnrollmentTest, ResumeSendsOneBearerHeartbeatAndKeepsTheFile) {
  storeIdentity(fakeApiUrl);
  std::string before = readFile(statePath_).value();
  // Resuming succeeds with a pairing code and with an empty one. An empty code is rejected only in
  // an enrollment answer, not in a heartbeat answer.
  for (std::string code : {"ABC123", ""}) {
    auto api = clientWith([&](const TransportRequest&, size_t) -> FakeAnswer {
      // The answer also carries a command, which resuming passes over: obtainIdentity takes
      // nothing but the pairing code from it.
      return answer(200, R"({"ok":true,"pairingCode":")" + code + R"(","command":{"id":"c1","type":"agent.update"}})");
    });
    auto result = ensureEnrollment(ctx_, api, "renamed", metrics_, statePath_);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->identity, (AgentIdentity{"agent-1", "token-1", fakeApiUrl}));
    EXPECT_EQ(result->pairingCode, code);
    auto requests = transport_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url.text(), fakeApiUrl + "/v1/agents/agent-1/heartbeat");
    EXPECT_EQ(requests[0].headers.get("Authorization").value_or(""), "Bearer token-1");
    EXPECT_EQ(requests[0].body->substr(0, 11), "{\"metrics\":");
    EXPECT_EQ(requests[0].body->find("acceptCommands"), std::string::npos);
    EXPECT_EQ(requests[0].body->find("renamed"), std::string::npos) << "the name travels only when enrolling";
    // Byte equality shows that a resumed identity is not saved again, since issued is false and
    // ensureEnrollment skips the save.
    EXPECT_EQ(readFile(statePath_).value(), before);
  }
}

TEST_F(EnrollmentTest, IdentityFromAnotherBaseURLIsNotResumed) {
  // Base URLs are compared as plain strings, so a trailing slash or a capital in the host already
  // counts as another control plane. The stored token is then not sent at all, and the single
  // request is the enrollment.
  for (std::string stored :
       {fakeApiUrl + "/", std::string("https://API.korvel.example"), std::string("https://other.example")}) {
    // Needed in every round, because the round before ended by saving agent-2 under the client's
    // own URL, which would be resumed.
    storeIdentity(stored);
    auto api = clientWith([](const TransportRequest&, size_t) -> FakeAnswer { return answer(200, kEnrolled); });
    auto result = ensureEnrollment(ctx_, api, "web-01", metrics_, statePath_);
    ASSERT_TRUE(result.has_value());
    auto requests = transport_->requests();
    ASSERT_EQ(requests.size(), 1u) << stored;
    EXPECT_EQ(requests[0].url.path, "/v1/agents/enroll");
    EXPECT_EQ(loadIdentity(statePath_)->agentId, "agent-2");
  }
}

TEST_F(EnrollmentTest, RevokedResumeEnrollsInTheSameAttempt) {
  storeIdentity(fakeApiUrl);
  // Any path but the enrollment one is the heartbeat here and gets 401, the one status that leads
  // from resuming to enrolling.
  auto api = clientWith([](const TransportRequest& r, size_t) -> FakeAnswer {
    if (r.url.path == "/v1/agents/enroll") return answer(200, kEnrolled);
    return answer(401, "");
  });
  ::testing::internal::CaptureStderr();
  auto result = ensureEnrollment(ctx_, api, "web-01", metrics_, statePath_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result.has_value());
  // One refused heartbeat and one enrollment, both within a single ensureEnrollment call and
  // without a log line.
  EXPECT_EQ(transport_->requests().size(), 2u);
  EXPECT_EQ(loadIdentity(statePath_)->agentId, "agent-2");
}

TEST_F(EnrollmentTest, FailedAttemptsCarryTheirPrefixAndCause) {
  struct Case {
    bool stored;
    int resumeStatus;
    FakeAnswer enrollAnswer;
    std::string message;
    int apiStatus;
  };
  // The first row shows that a 500 on resuming ends the attempt without enrolling, so a passing
  // outage does not cost the agent its identity. In the second row the 401 leads on to enrollment,
  // and the error reported is that of the enrollment. An apiStatus of 0 marks answers that arrived
  // with status 200 but were refused for their content.
  const Case cases[] = {
      {true, 500, answer(200), "resume agent: Korvel API returned 500 Internal Server Error", 500},
      {true, 401, answer(401), "enroll agent: Korvel API returned 401 Unauthorized", 401},
      {false, 0, answer(503), "enroll agent: Korvel API returned 503 Service Unavailable", 503},
      {false, 0, answer(200, R"({"agentId":"a","deviceToken":"t"})"), "API returned incomplete enrollment", 0},
      {false, 0, answer(200, R"({"agentId":"a","deviceToken":"","pairingCode":"P"})"),
       "API returned incomplete enrollment", 0},
      // A token that would add headers to every later request.
      {false, 0, answer(200, R"({"agentId":"a","deviceToken":"t\r\nX-Injected: 1","pairingCode":"P"})"),
       "API returned an agent ID or device token holding a line break or NUL", 0},
      {false, 0, answer(200, R"({"agentId":"a","deviceToken":"t\n","pairingCode":"P"})"),
       "API returned an agent ID or device token holding a line break or NUL", 0},
      {false, 0, answer(200, R"({"agentId":"a\u0000b","deviceToken":"t","pairingCode":"P"})"),
       "API returned an agent ID or device token holding a line break or NUL", 0},
  };
  for (const Case& c : cases) {
    // The rows with a stored identity leave their file behind. Without this removal the third row
    // would find it and try to resume instead of enrolling.
    fs::remove_all(dir_);
    if (c.stored) storeIdentity(fakeApiUrl);
    auto api = clientWith([&](const TransportRequest& r, size_t) -> FakeAnswer {
      if (r.url.path == "/v1/agents/enroll") return c.enrollAnswer;
      return answer(c.resumeStatus);
    });
    auto result = ensureEnrollment(ctx_, api, "web-01", metrics_, statePath_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    if (c.apiStatus != 0) {
      // The wrapping must keep the ApiError reachable, because callers decide by its status code;
      // obtainIdentity itself does so for 401.
      ASSERT_NE(apiErrorOf(result.error()), nullptr);
      EXPECT_EQ(apiErrorOf(result.error())->statusCode, c.apiStatus);
    }
    // The answer is checked before the save, so a refused identity never reaches the disk.
    if (!c.stored) {
      EXPECT_FALSE(pathExists(statePath_)) << "nothing is saved";
    }
  }
}

TEST_F(EnrollmentTest, InvalidStateIsReportedEveryAttemptAndReplaced) {
  ASSERT_TRUE(makeDirs(dir_.string()).has_value());
  // This is well-formed JSON that leaves all three fields empty, so loading fails on valid() and
  // not in the parser.
  ASSERT_TRUE(writeFile(statePath_, "{}").has_value());
  auto api = clientWith([](const TransportRequest&, size_t) -> FakeAnswer { return answer(200, kEnrolled); });
  ::testing::internal::CaptureStderr();
  auto result = ensureEnrollment(ctx_, api, "web-01", metrics_, statePath_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(log.find(" Ignoring invalid agent state at " + statePath_ + ": stored agent identity is incomplete\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(loadIdentity(statePath_)->agentId, "agent-2");
}

TEST_F(EnrollmentTest, SaveFailureIsWrapped) {
  // The folder makes loading fail first, with an error other than notFound, which is logged; that
  // is why stderr is captured and dropped below. Enrollment then succeeds, and replacing the
  // folder with a file is what fails.
  ASSERT_TRUE(makeDirs((dir_ / "agent.json").string()).has_value());  // a folder where the file goes
  auto api = clientWith([](const TransportRequest&, size_t) -> FakeAnswer { return answer(200, kEnrolled); });
  ::testing::internal::CaptureStderr();
  auto result = ensureEnrollment(ctx_, api, "web-01", metrics_, statePath_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // message comes from the file system and is left open.
  EXPECT_EQ(result.error().message().rfind("save agent identity: ", 0), 0u) << result.error().message();
}

// A state folder that cannot be created (a file stands where it goes) until
// the operator mends it during the third wait: the one identity issued is
// the one saved and returned, and the control plane is asked only once.
TEST_F(EnrollmentTest, AnIssuedIdentityIsKeptAndOnlyItsSaveRetried) {
  ASSERT_TRUE(writeFile((temp_.path() / "file").string(), "").has_value());
  const std::string statePath = (temp_.path() / "file" / "agent.json").string();
  auto api = clientWith([](const TransportRequest&, size_t) -> FakeAnswer { return answer(200, kEnrolled); });
  ::testing::internal::CaptureStderr();
  auto result = waitForEnrollment(ctx_, api, "web-01", metrics_, statePath, [&](int attempt) {
    // The saves of attempts 0, 1 and 2 fail, and each is followed by a call here. Removing the
    // blocking file in the third call lets the save of attempt 3 succeed, which gives the three
    // retry lines counted below.
    if (attempt == 2) fs::remove(temp_.path() / "file");
    return Duration(1ms);
  });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(transport_->requests().size(), 1u) << "one enrollment, however often the save fails";
  EXPECT_EQ(result->identity, (AgentIdentity{"agent-2", "token-2", fakeApiUrl}));
  EXPECT_EQ(result->pairingCode, "PAIR22");
  EXPECT_EQ(loadIdentity(statePath).value(), result->identity);
  size_t retries = 0;
  // Stepping one past each match keeps find from returning the same line for ever.
  for (size_t at = 0;
       (at = log.find("Korvel API unavailable; retrying in 1ms: save agent identity: ", at)) != std::string::npos;
       ++at) {
    ++retries;
  }
  EXPECT_EQ(retries, 3u) << log;
}

TEST(EnrollmentSchedule, WaitsOneTwoFiveTenThenThirtySeconds) {
  // Attempts 5 to 7 lie past the five entries and are clamped to index 4, the 30 s one.
  const Duration expected[] = {1s, 2s, 5s, 10s, 30s, 30s, 30s, 30s};
  for (int attempt = 0; attempt < 8; ++attempt) EXPECT_EQ(enrollmentRetryDelay(attempt), expected[attempt]);
  EXPECT_EQ(enrollmentRetryDelay(1000000), 30s);
}

TEST_F(EnrollmentTest, RetriesOnTheScheduleWithTheSameSnapshotUntilSuccess) {
  // The index counts requests from 0, so the first four fail and the fifth enrolls.
  auto api = clientWith([](const TransportRequest&, size_t index) -> FakeAnswer {
    if (index < 4) return answer(500, "");
    return answer(200, kEnrolled);
  });
  std::vector<int> asked;
  ::testing::internal::CaptureStderr();
  auto result = waitForEnrollment(ctx_, api, "web-01", metrics_, statePath_, [&](int attempt) {
    asked.push_back(attempt);
    return Duration(1ms);
  });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  // The schedule is asked once per failure, with numbers from 0, and not after the success.
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3}));
  auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(*r.body, *requests[0].body) << "every attempt sends the same snapshot";
  EXPECT_NE(
      log.find(
          " Korvel API unavailable; retrying in 1ms: enroll agent: Korvel API returned 500 Internal Server Error\n"),
      std::string::npos)
      << log;
}

TEST_F(EnrollmentTest, CancellationDuringTheWaitReturnsAtOnce) {
  // The run is cancelled once the first failed attempt has asked for its
  // wait, a minute long; only the cancellation can end it well before.
  auto api = clientWith([](const TransportRequest&, size_t) -> FakeAnswer { return answer(500, ""); });
  // Signals the canceller that the first wait is about to begin. Cancelling earlier could end the
  // run before an attempt had failed.
  std::promise<void> waiting;
  bool told = false;
  std::thread canceller([&, asked = waiting.get_future()] {
    asked.wait();
    ctx_.cancel();
  });
  auto begin = Clock::now();
  ::testing::internal::CaptureStderr();
  auto result = waitForEnrollment(ctx_, api, "web-01", metrics_, statePath_, [&](int) {
    // A second set_value on the same promise would throw, so told lets only the first call
    // through. The schedule runs on the test's own thread, so told needs no lock.
    if (!std::exchange(told, true)) waiting.set_value();
    return Duration(60s);
  });
  std::string log = ::testing::internal::GetCapturedStderr();
  // If the call returned without asking for a wait, the canceller would still be blocked on the
  // future and join would hang.
  if (!told) waiting.set_value();
  // Must come before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(ErrorKind::cancelled));
  // The bound is half the wait, wide enough for a slow machine yet out of reach if the wait ran
  // its full length.
  EXPECT_LT(Clock::now() - begin, 30s) << "the 60 s wait was cut short";
  EXPECT_EQ(transport_->requests().size(), 1u);
  EXPECT_NE(log.find("retrying in 1m0s: "), std::string::npos) << log;
}

}  // namespace
}  // namespace korvel
