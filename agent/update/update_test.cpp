#include "update/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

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

// The official host's name in capitals.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

constexpr std::string_view invalidCommand = "invalid update command";
constexpr std::string_view notOfficial = "update URL is not an official Korvel download";
constexpr std::string_view badChecksum = "update checksum is invalid";

AgentUpdateCommand command(std::string url = goodURL, std::string digest = goodDigest) {
  return AgentUpdateCommand{"cmd-1", "agent.update", "1.2.3", std::move(url), std::move(digest)};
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
    AgentUpdateCommand cmd;
    std::string_view error;  // empty: accepted
  };
  auto withType = [](std::string type) {
    auto c = command("ftp://elsewhere/x", "short");
    c.type = std::move(type);
    return c;
  };
  auto withID = [](std::string id) {
    auto c = command("ftp://elsewhere/x", "short");
    c.id = std::move(id);
    return c;
  };
  const std::string prefix = "https://" + host + "/downloads/korvel-agent-";
  std::vector<Case> cases = {
      {"good", command(), ""},
      {"empty ID, bad URL and digest", withID(""), invalidCommand},
      {"ID of blanks",
       [] {
         auto c = command();
         c.id = " ";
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
      {"escapes after the prefix", command(prefix + "%31.2%7E3"), ""},
      {"@ in the path", command(prefix + "a@b"), ""},
      {"dots inside segments", command(prefix + "1.2/..x/.../x../a.exe"), ""},
      {"escaped dots inside segments", command(prefix + "1%2e2/%2e%2e%2e/a.exe"), ""},

      {"http", command("http://" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"no scheme", command("//" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"opaque form", command("https:" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"empty host", command("https:///downloads/korvel-agent-1.exe"), notOfficial},
      {"empty URL", command(""), notOfficial},
      {"host in capitals", command("https://DOWNLOADS." + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"the host in capitals", command("https://" + upper(host) + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"one capital in the host", command("https://D" + host.substr(1) + "/downloads/korvel-agent-1.exe"), notOfficial},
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
      // Segments a server reads otherwise than the check: they climb out of
      // the download folder or hide where a segment ends.
      {"dot-dot segments", command(prefix + "x/../../private/other.exe"), notOfficial},
      {"dot-dot segment at the end", command(prefix + "x/.."), notOfficial},
      {"dot segment", command(prefix + "x/./other.exe"), notOfficial},
      {"dot segment at the end", command(prefix + "x/."), notOfficial},
      {"escaped dot-dot", command(prefix + "x/%2e%2e/%2E%2E/private/other.exe"), notOfficial},
      {"half-escaped dot-dot", command(prefix + "x/.%2e/other.exe"), notOfficial},
      {"escaped dot", command(prefix + "x/%2E/other.exe"), notOfficial},
      {"escaped slashes around dot-dot", command(prefix + "x%2F..%2F..%2Fprivate%2Fother.exe"), notOfficial},
      {"escaped slash in lower case", command(prefix + "x%2f1.exe"), notOfficial},
      {"escaped backslashes", command(prefix + "x%5C..%5Cother.exe"), notOfficial},
      {"escaped backslash in lower case", command(prefix + "x%5c1.exe"), notOfficial},
      {"backslash", command(prefix + "x\\..\\other.exe"), notOfficial},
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

  Result<std::string> download(const AgentUpdateCommand& cmd) { return downloadUpdate(ctx_, cmd, settings_); }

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
      {"/downloads/korvel-agent-x/%2e%2e/%2e%2e/private/other.exe",
       host + "/downloads/korvel-agent-x/%2e%2e/%2e%2e/private/other.exe"},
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

// A host that sends the download round in circles is left after ten
// requests, as every other request of the agent is.
TEST_F(DownloadTest, RedirectsEndAfterTenRequests) {
  serve("/downloads/korvel-agent-1.2.3.exe", redirect(302, "Found", "/downloads/korvel-agent-1.2.3.exe"));
  auto staged = download(command(goodURL, patternDigest(10)));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "Get \"/downloads/korvel-agent-1.2.3.exe\": stopped after 10 redirects");
  EXPECT_EQ(transport_->seen.size(), 10u);
  EXPECT_FALSE(pathExists(staged_));

  // Nine redirects are followed.
  transport_->seen.clear();
  for (int i = 1; i <= 9; ++i) {
    serve("/downloads/korvel-agent-hop" + std::to_string(i),
          redirect(307, "Temporary Redirect", "/downloads/korvel-agent-hop" + std::to_string(i + 1)));
  }
  serve("/downloads/korvel-agent-hop10", body(10));
  auto followed = download(command("https://" + host + "/downloads/korvel-agent-hop1", patternDigest(10)));
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(transport_->seen.size(), 10u);
}

// The host is compared byte for byte at each hop, after official ones too:
// a server that answers for the official name in other letters is another
// server as far as the update is concerned.
TEST_F(DownloadTest, AHostInOtherLetterCaseIsRefusedAtEveryRedirect) {
  const std::string path = "/downloads/korvel-agent-other.exe";
  for (const std::string& other : {upper(host), "D" + host.substr(1)}) {
    for (size_t hops = 1; hops <= 3; ++hops) {
      SCOPED_TRACE(other + " after " + std::to_string(hops - 1) + " official hops");
      transport_->routes.clear();
      transport_->seen.clear();
      std::string from = "/downloads/korvel-agent-1.2.3.exe";
      for (size_t hop = 1; hop < hops; ++hop) {
        const std::string to = "/downloads/korvel-agent-hop" + std::to_string(hop) + ".exe";
        serve(from, redirect(302, "Found", "https://" + host + to));
        from = to;
      }
      serve(from, redirect(302, "Found", "https://" + other + path));
      transport_->routes[other + path] = body(10);
      auto staged = download(command(goodURL, patternDigest(10)));
      ASSERT_FALSE(staged.has_value());
      EXPECT_TRUE(staged.error().message().ends_with(": update URL is not an official Korvel download"))
          << staged.error().message();
      EXPECT_EQ(transport_->seen.size(), hops) << "the other host is never asked";
      EXPECT_FALSE(pathExists(staged_));
    }
  }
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
