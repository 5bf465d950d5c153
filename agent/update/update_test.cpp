#include "update/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/platform.h"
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

constexpr std::string_view invalidCommand = "invalid update command";
constexpr std::string_view notOfficial = "update URL is not an official Korvel download";
constexpr std::string_view badChecksum = "update checksum is invalid";

agentUpdateCommand command(std::string url = goodURL, std::string digest = goodDigest) {
  return agentUpdateCommand{"cmd-1", "agent.update", "1.2.3", std::move(url), std::move(digest)};
}

std::string pathText(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// Validation

TEST(ValidateUpdateCommandTest, JudgesKindThenLocationThenDigest) {
  struct Case {
    std::string what;
    agentUpdateCommand cmd;
    std::string_view error;  // empty: accepted
  };
  auto withType = [](std::string type) {
    auto c = command("ftp://elsewhere/x", "short");
    c.Type = std::move(type);
    return c;
  };
  auto withID = [](std::string id) {
    auto c = command("ftp://elsewhere/x", "short");
    c.ID = std::move(id);
    return c;
  };
  const std::string prefix = "https://" + host + "/downloads/korvel-agent-";
  std::vector<Case> cases = {
      {"good", command(), ""},
      {"empty ID, bad URL and digest", withID(""), invalidCommand},
      {"ID of blanks",
       [] {
         auto c = command();
         c.ID = " ";
         return c;
       }(),
       ""},
      {"type in other case", withType("Agent.Update"), invalidCommand},
      {"type with a blank", withType("agent.update "), invalidCommand},
      {"empty type", withType(""), invalidCommand},

      {"scheme in capitals", command("HTTPS://" + host + "/downloads/korvel-agent-1.exe"), ""},
      {"lone ? at the end", command(goodURL + "?"), ""},
      {"lone # at the end", command(goodURL + "#"), ""},
      {"lone ?# at the end", command(goodURL + "?#"), ""},
      {"path exactly the prefix", command(prefix), ""},
      {"escapes after the prefix", command(prefix + "%31.2%2F3"), ""},
      {"@ in the path", command(prefix + "a@b"), ""},

      {"http", command("http://" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"no scheme", command("//" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"opaque form", command("https:" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"empty host", command("https:///downloads/korvel-agent-1.exe"), notOfficial},
      {"empty URL", command(""), notOfficial},
      {"host in capitals", command("https://DOWNLOADS." + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"port 443", command("https://" + host + ":443/downloads/korvel-agent-1.exe"), notOfficial},
      {"port 8443", command("https://" + host + ":8443/downloads/korvel-agent-1.exe"), notOfficial},
      {"empty port", command("https://" + host + ":/downloads/korvel-agent-1.exe"), notOfficial},
      {"trailing dot", command("https://" + host + "./downloads/korvel-agent-1.exe"), notOfficial},
      {"other host", command("https://evil.example/downloads/korvel-agent-1.exe"), notOfficial},
      {"official host as a prefix", command("https://" + host + ".evil.example/downloads/korvel-agent-1.exe"),
       notOfficial},
      {"official host as user", command("https://" + host + "@evil.example/downloads/korvel-agent-1.exe"), notOfficial},
      {"@ before the host", command("https://@" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"user and password", command("https://u:p@" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"backslash before @", command("https://" + host + "\\@evil.example/downloads/korvel-agent-1.exe"), notOfficial},
      {"query", command(goodURL + "?v=2"), notOfficial},
      {"two question marks", command(goodURL + "??"), notOfficial},
      {"fragment", command(goodURL + "#x"), notOfficial},
      {"prefix without its hyphen", command("https://" + host + "/downloads/korvel-agent"), notOfficial},
      {"capital D", command("https://" + host + "/Downloads/korvel-agent-1.exe"), notOfficial},
      {"escaped letter in the prefix", command("https://" + host + "/downloads/korvel-%61gent-1.exe"), notOfficial},
      {"escaped slash in the prefix", command("https://" + host + "/downloads%2Fkorvel-agent-1.exe"), notOfficial},
      {"dot segment before the prefix", command("https://" + host + "/x/../downloads/korvel-agent-1.exe"), notOfficial},
      {"malformed escape", command(prefix + "%zz"), notOfficial},
      {"escape cut short", command(prefix + "%4"), notOfficial},
      {"control character", command(prefix + "1\n.exe"), notOfficial},
      {"blank in the host", command("https://downloads korvel/downloads/korvel-agent-1.exe"), notOfficial},
      {"bad URL and a short digest", command("https://x/%zz", "0123456789"), notOfficial},

      {"63 digits", command(goodURL, goodDigest.substr(1)), badChecksum},
      {"65 digits", command(goodURL, goodDigest + "0"), badChecksum},
      {"a g among 64", command(goodURL, "g" + goodDigest.substr(1)), badChecksum},
      {"empty digest", command(goodURL, ""), badChecksum},
      {"digest with blanks", command(goodURL, " " + goodDigest.substr(2) + " "), badChecksum},
      {"upper-case digest", command(goodURL, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"), ""},
  };
  for (const auto& c : cases) {
    auto result = validateUpdateCommand(c.cmd);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message(), c.error) << c.what;
    EXPECT_EQ(result.error().cause(), nullptr) << c.what << ": the error wraps nothing";
  }
  auto absent = validateUpdateCommand(nullptr);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), invalidCommand);
}

TEST(ValidateUpdateCommandTest, AnotherHostCanBeNamed) {
  auto local = command("https://localhost:8443/downloads/korvel-agent-1.exe");
  EXPECT_TRUE(validateUpdateCommand(&local, "localhost:8443").has_value());
  EXPECT_FALSE(validateUpdateCommand(&local).has_value());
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
// Download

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

class FakeTransport final : public HttpTransport {
 public:
  std::map<std::string, Route> routes;
  std::vector<TransportRequest> seen;
  std::shared_ptr<std::atomic<int64_t>> served = std::make_shared<std::atomic<int64_t>>(0);

  Result<TransportResponse> exchange(const TransportRequest& request, std::stop_token stop) override {
    seen.push_back(request);
    auto route = routes.find(request.url.host + request.url.target());
    if (route == routes.end()) return fail("dial tcp: no route to " + request.url.host);
    const Route& r = route->second;
    TransportResponse response;
    response.statusCode = r.status;
    response.reason = r.reason;
    if (!r.location.empty()) response.headers.add("Location", r.location);
    served->store(0);
    response.body = std::make_unique<PatternBody>(r.bodySize, served, stop, r.stallAt, r.failAt);
    return response;
  }
};

class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvel-download-" + std::to_string(processId()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    executable_ = pathText(dir_ / "korvel-agent.exe");
    staged_ = executable_ + ".update";
    transport_ = std::make_shared<FakeTransport>();
    settings_.transport = transport_;
    settings_.executablePath = [this]() -> Result<std::string> { return executable_; };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void serve(const std::string& target, Route route) { transport_->routes[host + target] = std::move(route); }

  Result<std::string> download(const agentUpdateCommand& cmd) { return downloadUpdate(ctx_, cmd, settings_); }

  int64_t stagedSize() const { return pathExists(staged_) ? static_cast<int64_t>(fs::file_size(staged_)) : -1; }

  RunContext ctx_;
  fs::path dir_;
  std::string executable_;
  std::string staged_;
  std::shared_ptr<FakeTransport> transport_;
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
    EXPECT_EQ(transport_->served->load(), c.served);
    (void)removeFile(staged_);
  }
}

TEST_F(DownloadTest, RequestCarriesNothingOfTheAgent) {
  serve("/downloads/korvel-agent-1.2.3.exe", body(4));
  auto started = Clock::now();
  ASSERT_TRUE(download(command(goodURL + "?#", patternDigest(4))).has_value());
  ASSERT_EQ(transport_->seen.size(), 1u);
  const TransportRequest& sent = transport_->seen[0];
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

TEST_F(DownloadTest, EarlierStagedFileIsTruncated) {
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
    EXPECT_EQ(transport_->served->load(), 0) << "the body is not read";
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
  };
  for (const auto& c : cases) {
    transport_->seen.clear();
    serve("/downloads/korvel-agent-1.2.3.exe", redirect(302, "Found", c.location));
    transport_->routes[c.target] = body(10);
    auto staged = download(command(goodURL, patternDigest(10)));
    ASSERT_FALSE(staged.has_value()) << c.location;
    EXPECT_TRUE(staged.error().message().ends_with(": update URL is not an official Korvel download"))
        << staged.error().message();
    EXPECT_EQ(transport_->seen.size(), 1u) << c.location;
    EXPECT_FALSE(pathExists(staged_));
    transport_->routes.erase(c.target);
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
  ASSERT_EQ(transport_->seen.size(), 3u);
  for (const auto& sent : transport_->seen) EXPECT_TRUE(sent.headers.entries.empty());
  EXPECT_EQ(stagedSize(), 100);
}

TEST_F(DownloadTest, RejectedCommandCausesNoTraffic) {
  ASSERT_TRUE(writeFile(staged_, "earlier", executableMode).has_value());
  auto staged = download(command("https://evil.example/downloads/korvel-agent-1.exe"));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), notOfficial);
  EXPECT_TRUE(transport_->seen.empty());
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
    while (transport_->served->load() < 200000) std::this_thread::sleep_for(1ms);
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

TEST_F(HandOverTest, HelperGetsItsCommandLineAndTheAgentsArguments) {
  fs::copy_file(standIn_, staged_);
  auto env = withEnvironmentEntry(environment(), "KORVEL_REPORT_FILE", pathText(dir_ / "report.json"));
  // A restarted agent inherited the variable; the helper sees only the new value.
  env.push_back("KORVEL_UPDATE_ARGS=[\"stale\"]");
  ASSERT_TRUE(startUpdateHelper(staged_, target_, 4242, trickyArguments, env).has_value());

  auto report = waitForReport(pathText(dir_ / "report.json"));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->args, (std::vector<std::string>{staged_, "-apply-update", target_, "-wait-pid", "4242"}));
  ASSERT_TRUE(report->updateArgs.has_value());
  EXPECT_EQ(*report->updateArgs, encodeUpdateArguments(trickyArguments));
  EXPECT_TRUE(fs::equivalent(fs::u8path(report->cwd), fs::current_path())) << "the agent's working directory";
}

TEST_F(HandOverTest, HelperThatCannotStart) {
  auto started = startUpdateHelper(staged_, target_, 4242, {}, environment());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with("start update helper: start " + staged_ + ": "))
      << started.error().message();
}

// ---------------------------------------------------------------------------
// The helper's replacement of the executable

class ApplyTest : public HandOverTest {
 protected:
  void SetUp() override {
    HandOverTest::SetUp();
    ASSERT_TRUE(writeFile(target_, "old agent", executableMode).has_value());
    settings_.executablePath = [this]() -> Result<std::string> { return helper_; };
    settings_.sleep = [this](Clock::duration d) {
      pauses_.push_back(d);
      fakeNow_ += d;
    };
    settings_.now = [this] { return fakeNow_; };
    helper_ = staged_;
  }

  // Renames that the system refuses `refusals` times before it lets them
  // through (a negative count refuses them all).
  void refuseRenames(int refusals) {
    settings_.rename = [this, refusals](const std::string& from, const std::string& to) -> Status {
      ++renames_;
      if (from == target_ && (refusals < 0 || renames_ <= refusals)) {
        return fail("rename " + from + " " + to + ": text file busy");
      }
      return renameFile(from, to);
    };
  }

  std::string helper_;
  UpdateHelperSettings settings_;
  std::vector<Clock::duration> pauses_;
  Clock::time_point fakeNow_{};
  int renames_ = 0;
};

TEST_F(ApplyTest, ReplacesKeepsTheBackupAndRestartsWithTheArguments) {
  fs::copy_file(standIn_, staged_);
  ASSERT_TRUE(writeFile(backup_, "agent from the update before", executableMode).has_value());
  settings_.updateArguments = [] { return std::optional<std::string>(encodeUpdateArguments(trickyArguments)); };

  ASSERT_TRUE(applyStagedUpdate(target_, 4242, settings_).has_value());
  EXPECT_TRUE(pauses_.empty()) << "a free executable is moved without any pause";
  EXPECT_EQ(readFile(backup_).value_or(""), "old agent");
  EXPECT_EQ(readFile(target_).value_or(""), readFile(staged_).value_or("staged missing"));

  // The restarted agent runs in the executable's folder (its report lands
  // there) with the arguments the agent had.
  auto report = waitForReport(pathText(dir_ / "argv-report.json"));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  std::vector<std::string> expected = {target_};
  expected.insert(expected.end(), trickyArguments.begin(), trickyArguments.end());
  EXPECT_EQ(report->args, expected);
  EXPECT_TRUE(fs::equivalent(fs::u8path(report->cwd), dir_)) << report->cwd;
}

TEST_F(ApplyTest, RestartArgumentsComeFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> arguments;
  } cases[] = {
      {std::nullopt, {}}, {"", {}}, {"[]", {}}, {"[\"-name\"", {}}, {"[\"-name\",\"web 01\"]", {"-name", "web 01"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> started;
    settings_.updateArguments = [&c] { return c.value; };
    settings_.start = [&started](const ProcessSpec& spec) -> Status {
      started = spec.arguments;
      return {};
    };
    ASSERT_TRUE(writeFile(staged_, "new agent", executableMode).has_value());
    ASSERT_TRUE(applyStagedUpdate(target_, 7, settings_).has_value());
    std::vector<std::string> expected = {target_};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(started, expected) << c.value.value_or("(missing)");
  }
}

TEST_F(ApplyTest, BadArgumentsTouchNothing) {
  bool asked = false;
  settings_.executablePath = [&asked]() -> Result<std::string> {
    asked = true;
    return std::string("x");
  };
  for (auto [target, pid] : {std::pair<std::string, long long>{target_, 0}, {target_, -5}, {"", 42}}) {
    auto applied = applyStagedUpdate(target, pid, settings_);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().message(), "invalid update helper arguments");
  }
  EXPECT_FALSE(asked);
  EXPECT_EQ(readFile(target_).value_or(""), "old agent");
  EXPECT_FALSE(pathExists(backup_));
}

TEST_F(ApplyTest, OwnPathUnavailable) {
  settings_.executablePath = []() -> Result<std::string> { return fail("GetModuleFileName: gone"); };
  auto applied = applyStagedUpdate(target_, 42, settings_);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "GetModuleFileName: gone");
  EXPECT_EQ(readFile(target_).value_or(""), "old agent");
}

TEST_F(ApplyTest, LockedTargetIsRetriedUntilTheDeadline) {
  ASSERT_TRUE(writeFile(backup_, "agent from the update before", executableMode).has_value());
  ASSERT_TRUE(writeFile(staged_, "new agent", executableMode).has_value());
  refuseRenames(-1);
  auto applied = applyStagedUpdate(target_, 4242, settings_);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(),
            "wait for running agent 4242: rename " + target_ + " " + backup_ + ": text file busy");
  // Attempts at 0, 0.5, ... 30 s are all within the deadline; the one at
  // 30.5 s is past it and ends the wait.
  EXPECT_EQ(renames_, 62);
  EXPECT_EQ(pauses_.size(), 61u);
  for (auto pause : pauses_) EXPECT_EQ(pause, 500ms);
  EXPECT_EQ(readFile(target_).value_or(""), "old agent");
  EXPECT_FALSE(pathExists(backup_)) << "the earlier backup was removed";
}

TEST_F(ApplyTest, TargetFreedDuringTheWaitIsReplaced) {
  ASSERT_TRUE(writeFile(staged_, "new agent", executableMode).has_value());
  refuseRenames(3);
  settings_.start = [](const ProcessSpec&) -> Status { return {}; };
  ASSERT_TRUE(applyStagedUpdate(target_, 42, settings_).has_value());
  EXPECT_EQ(pauses_.size(), 3u);
  EXPECT_EQ(readFile(target_).value_or(""), "new agent");
  EXPECT_EQ(readFile(backup_).value_or(""), "old agent");
}

TEST_F(ApplyTest, OwnExecutableMissingPutsTheOldOneBack) {
  helper_ = pathText(dir_ / "vanished.exe.update");
  auto applied = applyStagedUpdate(target_, 42, settings_);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().message().starts_with("open "))
      << "the open error, without prefix: " << applied.error().message();
  EXPECT_TRUE(applied.error().is(ErrorKind::notFound));
  EXPECT_EQ(readFile(target_).value_or(""), "old agent");
  EXPECT_FALSE(pathExists(backup_));
}

TEST_F(ApplyTest, FailingRestartPutsTheOldOneBack) {
  // The new "executable" cannot be run: the real start fails.
  ASSERT_TRUE(writeFile(staged_, "not a program\n", executableMode).has_value());
  auto applied = applyStagedUpdate(target_, 42, settings_);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().message().starts_with("restart updated agent: start " + target_ + ": "))
      << applied.error().message();
  EXPECT_EQ(readFile(target_).value_or(""), "old agent");
  EXPECT_FALSE(pathExists(backup_));
  EXPECT_TRUE(pathExists(staged_)) << "the staged file stays";
}

}  // namespace
}  // namespace korvel
