// The download of an update over a scripted transport: the size limit and
// the digest, the request it makes, redirects judged before they are
// followed, and failures of the body, the file system and cancellation.

#include "update/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/temp_dir_testing.h"
#include "net/http_testing.h"
#include "update/official_download_testing.h"
#include "update/sha256.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTransport;

using namespace update_testing;

AgentUpdateCommand command(std::string url = goodURL, std::string digest = goodDigest) {
  return AgentUpdateCommand{"cmd-1", "agent.update", "1.2.3", std::move(url), std::move(digest)};
}

// Byte i of every fake body: a pattern that no fixed-size buffer would
// repeat in step with.
char patternByte(int64_t i) { return static_cast<char>((i * 131 + i / 7919) & 0xff); }

std::string patternDigest(int64_t size) {
  auto digest = Sha256::create().value();
  std::vector<char> chunk(1 << 16);
  for (int64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - at));
    for (size_t k = 0; k < n; ++k) chunk[k] = patternByte(at + static_cast<int64_t>(k));
    EXPECT_TRUE(digest.update(std::string_view(chunk.data(), n)).has_value());
    at += static_cast<int64_t>(n);
  }
  return digest.hexDigest().value();
}

// A body of `size` pattern bytes, made as it is read. `served` counts the
// bytes handed out. After `stallAt` bytes it waits for the exchange to be
// cancelled; after `failAt` bytes it fails.
class PatternBody final : public HttpBody {
 public:
  PatternBody(int64_t size, std::shared_ptr<std::atomic<int64_t>> served, std::stop_token stop, int64_t stallAt,
              int64_t failAt)
      : size_(size), served_(std::move(served)), stop_(std::move(stop)), stallAt_(stallAt), failAt_(failAt) {}

  Result<size_t> read(char* buffer, size_t size) override {
    int64_t at = served_->load();
    if (at >= failAt_) return fail("read: connection reset by peer");
    if (at >= stallAt_) {
      sleepUntil(Clock::now() + 60s, stop_);
      return fail(RunContext::cancelledError());
    }
    int64_t end = std::min({size_, at + static_cast<int64_t>(size), stallAt_, failAt_});
    for (int64_t i = at; i < end; ++i) buffer[i - at] = patternByte(i);
    served_->store(end);
    return static_cast<size_t>(end - at);
  }

 private:
  int64_t size_;
  std::shared_ptr<std::atomic<int64_t>> served_;
  std::stop_token stop_;
  int64_t stallAt_;
  int64_t failAt_;
};

// One canned answer per URL target ("/downloads/korvel-agent-1.exe").
struct Route {
  int status = 200;
  std::string reason = "OK";
  std::string location;  // sent as Location when not empty
  int64_t bodySize = 0;
  int64_t stallAt = INT64_MAX;
  int64_t failAt = INT64_MAX;
};

Route body(int64_t size) {
  Route r;
  r.bodySize = size;
  return r;
}

Route answer(int status, std::string reason, int64_t size = 0) {
  Route r = body(size);
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

Route redirect(int status, std::string reason, std::string location) {
  Route r = answer(status, std::move(reason));
  r.location = std::move(location);
  return r;
}

std::string fileDigest(const std::string& path) {
  auto content = readFile(path);
  if (!content) return content.error().message();
  auto digest = Sha256::create().value();
  (void)digest.update(*content);
  return digest.hexDigest().value();
}

// Answers each request from `routes` by its host and target, with a body
// of pattern bytes made as it is read; a target without a route cannot be
// reached.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.transport = transport_;
    settings_.executablePath = [this]() -> Result<std::string> { return executable_; };
  }

  FakeTransport::Answer route(const TransportRequest& request) {
    auto found = routes_.find(request.url.host + request.url.target());
    FakeTransport::Answer answer;
    if (found == routes_.end()) {
      answer.error = Error("dial tcp: no route to " + request.url.host);
      return answer;
    }
    const Route& r = found->second;
    answer.status = r.status;
    answer.reason = r.reason;
    if (!r.location.empty()) answer.headers.add("Location", r.location);
    served_->store(0);
    answer.stream = [r, served = served_](std::stop_token stop) -> std::unique_ptr<HttpBody> {
      return std::make_unique<PatternBody>(r.bodySize, served, std::move(stop), r.stallAt, r.failAt);
    };
    return answer;
  }

  void serve(const std::string& target, Route route) { routes_[host + target] = std::move(route); }

  Result<std::string> download(const AgentUpdateCommand& cmd) { return downloadUpdate(ctx_, cmd, settings_); }

  int64_t stagedSize() const { return pathExists(staged_) ? static_cast<int64_t>(fs::file_size(staged_)) : -1; }

  RunContext ctx_;
  ScopedTempDir dir_{"download"};
  std::string executable_ = dir_.at("korvel-agent.exe");
  std::string staged_ = executable_ + ".update";
  std::map<std::string, Route> routes_;
  std::shared_ptr<std::atomic<int64_t>> served_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<FakeTransport> transport_ =
      std::make_shared<FakeTransport>([this](const TransportRequest& request, size_t) { return route(request); });
  DownloadSettings settings_;
};

constexpr int64_t readLimit = maxAgentDownloadBytes + 1;

TEST_F(DownloadTest, SizeLimitAndDigest) {
  struct Case {
    std::string what;
    int64_t bodySize;
    std::string digest;
    std::string error;   // empty: success
    int64_t stagedSize;  // -1: no staged file afterwards
    int64_t served;      // bytes taken from the body
  } cases[] = {
      {"exactly 50 MiB, digest in upper case", maxAgentDownloadBytes, "upper", "", maxAgentDownloadBytes,
       maxAgentDownloadBytes},
      {"one byte more, even with its digest", readLimit, "match", "update download is too large", readLimit, readLimit},
      {"100 MiB read only to the limit", 2 * maxAgentDownloadBytes, "match", "update download is too large", readLimit,
       readLimit},
      {"wrong digest", 1000, std::string(64, '0'), "update checksum does not match", -1, 1000},
      {"empty body with its digest", 0, "match", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string digest = c.digest;
    if (digest == "match" || digest == "upper") digest = patternDigest(std::min(c.bodySize, readLimit));
    if (c.digest == "upper") {
      for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    serve("/downloads/korvel-agent-1.2.3.exe", body(c.bodySize));
    auto staged = download(command(goodURL, digest));
    if (c.error.empty()) {
      ASSERT_TRUE(staged.has_value()) << staged.error().message();
      EXPECT_EQ(*staged, staged_);
      EXPECT_EQ(fileDigest(staged_), patternDigest(c.bodySize));
    } else {
      ASSERT_FALSE(staged.has_value());
      EXPECT_EQ(staged.error().message(), c.error);
    }
    EXPECT_EQ(stagedSize(), c.stagedSize);
    EXPECT_EQ(served_->load(), c.served);
    (void)removeFile(staged_);
  }
}

TEST_F(DownloadTest, RequestCarriesNothingOfTheAgent) {
  serve("/downloads/korvel-agent-1.2.3.exe", body(4));
  auto started = Clock::now();
  ASSERT_TRUE(download(command(goodURL + "?#", patternDigest(4))).has_value());
  ASSERT_EQ(transport_->requests().size(), 1u);
  const TransportRequest sent = transport_->requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url.scheme, "https");
  EXPECT_EQ(sent.url.host, host);
  EXPECT_EQ(sent.url.target(), "/downloads/korvel-agent-1.2.3.exe");
  EXPECT_TRUE(sent.headers.entries.empty()) << "no Authorization, no header of the agent's own";
  EXPECT_FALSE(sent.body.has_value());
  // One overall limit of 120 seconds for the whole download.
  EXPECT_GE(sent.deadline, started + 119s);
  EXPECT_LE(sent.deadline, Clock::now() + 121s);
}

TEST_F(DownloadTest, EarlierStagedFileIsReplaced) {
  ASSERT_TRUE(writeFile(staged_, std::string(10000, 'x'), executableMode).has_value());
  serve("/downloads/korvel-agent-1.2.3.exe", body(10));
  ASSERT_TRUE(download(command(goodURL, patternDigest(10))).has_value());
  EXPECT_EQ(stagedSize(), 10);
}

TEST_F(DownloadTest, AnswersOtherThan200LeaveTheStagedFileAlone) {
  ASSERT_TRUE(writeFile(staged_, "earlier", executableMode).has_value());
  struct Case {
    Route route;
    std::string error;
  } cases[] = {
      {answer(204, "No Content"), "download returned 204 No Content"},
      {answer(206, "Partial Content", 10), "download returned 206 Partial Content"},
      {answer(302, "Found", 10), "download returned 302 Found"},
      {answer(404, "Not Found", 10), "download returned 404 Not Found"},
      {answer(500, "Server Trouble", 10), "download returned 500 Server Trouble"},
  };
  for (const auto& c : cases) {
    serve("/downloads/korvel-agent-1.2.3.exe", c.route);
    auto staged = download(command());
    ASSERT_FALSE(staged.has_value()) << c.error;
    EXPECT_EQ(staged.error().message(), c.error);
    EXPECT_EQ(served_->load(), 0) << "the body is not read";
    EXPECT_EQ(readFile(staged_).value_or(""), "earlier");
  }
}

TEST_F(DownloadTest, RedirectTargetsAreCheckedBeforeTheyAreRequested) {
  struct Case {
    std::string location;
    std::string target;  // the request that must never be made
  } cases[] = {
      {"https://evil.example/downloads/korvel-agent-1.2.3.exe", "evil.example/downloads/korvel-agent-1.2.3.exe"},
      {"http://" + host + "/downloads/korvel-agent-2.exe", host + "/downloads/korvel-agent-2.exe"},
      {"/elsewhere/korvel-agent-2.exe", host + "/elsewhere/korvel-agent-2.exe"},
      {"https://" + host + ":443/downloads/korvel-agent-2.exe", host + "/downloads/korvel-agent-2.exe"},
      {"/downloads/korvel-agent-2.exe?token=1", host + "/downloads/korvel-agent-2.exe?token=1"},
      {"//user@" + host + "/downloads/korvel-agent-2.exe", host + "/downloads/korvel-agent-2.exe"},
      {"/downloads/korvel-agent-x/%2e%2e/%2e%2e/private/other.exe",
       host + "/downloads/korvel-agent-x/%2e%2e/%2e%2e/private/other.exe"},
  };
  for (const auto& c : cases) {
    transport_->clearRequests();
    serve("/downloads/korvel-agent-1.2.3.exe", redirect(302, "Found", c.location));
    routes_[c.target] = body(10);
    auto staged = download(command(goodURL, patternDigest(10)));
    ASSERT_FALSE(staged.has_value()) << c.location;
    EXPECT_TRUE(staged.error().message().ends_with(": update URL is not an official Korvel download"))
        << staged.error().message();
    EXPECT_EQ(transport_->requests().size(), 1u) << c.location;
    EXPECT_FALSE(pathExists(staged_));
    routes_.erase(c.target);
  }
}

TEST_F(DownloadTest, RedirectsUnderThePrefixAreFollowed) {
  serve("/downloads/korvel-agent-1.2.3.exe",
        redirect(301, "Moved Permanently", "/downloads/korvel-agent-mirror/1.2.3.exe"));
  serve("/downloads/korvel-agent-mirror/1.2.3.exe",
        redirect(307, "Temporary Redirect", "https://" + host + "/downloads/korvel-agent-final.exe"));
  serve("/downloads/korvel-agent-final.exe", body(100));
  auto staged = download(command(goodURL, patternDigest(100)));
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  ASSERT_EQ(transport_->requests().size(), 3u);
  for (const auto& sent : transport_->requests()) EXPECT_TRUE(sent.headers.entries.empty());
  EXPECT_EQ(stagedSize(), 100);
}

// A host that sends the download round in circles is left after ten
// requests, as every other request of the agent is.
TEST_F(DownloadTest, RedirectsEndAfterTenRequests) {
  serve("/downloads/korvel-agent-1.2.3.exe", redirect(302, "Found", "/downloads/korvel-agent-1.2.3.exe"));
  auto staged = download(command(goodURL, patternDigest(10)));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "Get \"/downloads/korvel-agent-1.2.3.exe\": stopped after 10 redirects");
  EXPECT_EQ(transport_->requests().size(), 10u);
  EXPECT_FALSE(pathExists(staged_));

  // Nine redirects are followed.
  transport_->clearRequests();
  for (int i = 1; i <= 9; ++i) {
    serve("/downloads/korvel-agent-hop" + std::to_string(i),
          redirect(307, "Temporary Redirect", "/downloads/korvel-agent-hop" + std::to_string(i + 1)));
  }
  serve("/downloads/korvel-agent-hop10", body(10));
  auto followed = download(command("https://" + host + "/downloads/korvel-agent-hop1", patternDigest(10)));
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(transport_->requests().size(), 10u);
}

// The host is compared byte for byte at each hop, after official ones too:
// a server that answers for the official name in other letters is another
// server as far as the update is concerned.
TEST_F(DownloadTest, AHostInOtherLetterCaseIsRefusedAtEveryRedirect) {
  const std::string path = "/downloads/korvel-agent-other.exe";
  for (const std::string& other : {upper(host), std::string("D").append(host, 1)}) {
    for (size_t hops = 1; hops <= 3; ++hops) {
      SCOPED_TRACE(other + " after " + std::to_string(hops - 1) + " official hops");
      routes_.clear();
      transport_->clearRequests();
      std::string from = "/downloads/korvel-agent-1.2.3.exe";
      for (size_t hop = 1; hop < hops; ++hop) {
        const std::string to = "/downloads/korvel-agent-hop" + std::to_string(hop) + ".exe";
        serve(from, redirect(302, "Found", "https://" + host + to));
        from = to;
      }
      serve(from, redirect(302, "Found", "https://" + other + path));
      routes_[other + path] = body(10);
      auto staged = download(command(goodURL, patternDigest(10)));
      ASSERT_FALSE(staged.has_value());
      EXPECT_TRUE(staged.error().message().ends_with(": update URL is not an official Korvel download"))
          << staged.error().message();
      EXPECT_EQ(transport_->requests().size(), hops) << "the other host is never asked";
      EXPECT_FALSE(pathExists(staged_));
    }
  }
}

TEST_F(DownloadTest, RejectedCommandCausesNoTraffic) {
  ASSERT_TRUE(writeFile(staged_, "earlier", executableMode).has_value());
  auto staged = download(command("https://evil.example/downloads/korvel-agent-1.exe"));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), notOfficial);
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_EQ(readFile(staged_).value_or(""), "earlier");
}

TEST_F(DownloadTest, FailuresDuringTheBodyKeepWhatWasWritten) {
  serve("/downloads/korvel-agent-1.2.3.exe", [] {
    Route r = body(1000000);
    r.failAt = 300000;
    return r;
  }());
  auto staged = download(command(goodURL, patternDigest(1000000)));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "read: connection reset by peer");
  EXPECT_EQ(stagedSize(), 300000);
}

TEST_F(DownloadTest, CancellationDuringTheBodyEndsItPromptly) {
  serve("/downloads/korvel-agent-1.2.3.exe", [] {
    Route r = body(1000000);
    r.stallAt = 200000;
    return r;
  }());
  std::jthread canceller([this] {
    while (served_->load() < 200000) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    ctx_.cancel();
  });
  auto started = Clock::now();
  auto staged = download(command(goodURL, patternDigest(1000000)));
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(staged.error().is(ErrorKind::cancelled)) << staged.error().message();
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_EQ(stagedSize(), 200000);
}

TEST_F(DownloadTest, CancelledBeforehandSendsNothing) {
  serve("/downloads/korvel-agent-1.2.3.exe", body(10));
  ctx_.cancel();
  auto staged = download(command(goodURL, patternDigest(10)));
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(staged.error().is(ErrorKind::cancelled)) << staged.error().message();
  EXPECT_FALSE(pathExists(staged_));
}

TEST_F(DownloadTest, FileSystemFailuresArePassedOn) {
  serve("/downloads/korvel-agent-1.2.3.exe", body(10));
  settings_.executablePath = []() -> Result<std::string> { return fail("readlink /proc/self/exe: gone"); };
  auto staged = download(command(goodURL, patternDigest(10)));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "readlink /proc/self/exe: gone");

  // The staged path is a folder: it cannot be created.
  settings_.executablePath = [this]() -> Result<std::string> { return executable_; };
  fs::create_directories(staged_);
  staged = download(command(goodURL, patternDigest(10)));
  ASSERT_FALSE(staged.has_value());
  EXPECT_NE(staged.error().message().find("korvel-agent.exe.update"), std::string::npos) << staged.error().message();
  EXPECT_TRUE(fs::is_directory(staged_));
}

// A real exchange over HTTPS with the loopback test server, which knows no
// download path: the answer is 404 and nothing is staged.
TEST_F(DownloadTest, RealServerAnswerIsJudged) {
  auto dir = getEnv("KORVEL_HTTP_TEST_DIR");
  if (!dir) GTEST_SKIP() << "no test server";
  std::ifstream ports(*dir + "/ports");
  std::string line, port;
  while (std::getline(ports, line)) {
    if (line.starts_with("https=")) port = line.substr(6);
  }
  if (port.empty()) GTEST_SKIP() << "no test server";
  settings_.transport = nullptr;
  settings_.downloadHost = "localhost:" + port;
  auto staged = download(command("https://localhost:" + port + "/downloads/korvel-agent-1.exe"));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "download returned 404 Not Found");
  EXPECT_FALSE(pathExists(staged_));
}

}  // namespace
}  // namespace korvel
