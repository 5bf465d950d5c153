// What the POSIX transport does on its own that WinHTTP under Wine cannot
// show: it passes over interim answers, replaces a kept connection that the
// server closed while it was idle, never sends a request twice (not even one
// cut off part-way through its write), reuses a connection only while it is
// young enough, bounds the size of a response head and trusts the roots of
// a hashed folder that SSL_CERT_DIR names.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/platform.h"
#include "base/temp_dir_testing.h"
#include "net/http_client.h"
#include "net/http_posix.h"
#include "net/http_testing.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int statusCode = 0;
  std::string body;
  int connection = 0;  // the test server's number for the connection that answered
  std::string echoedBody;
};

Result<Answer> post(const HttpClient& client, const std::string& url, std::string body) {
  auto request = newHttpRequest("POST", url, std::move(body));
  if (!request) return fail(request.error());
  auto response = client.send(*request, {});
  if (!response) return fail(response.error());
  Answer out{response->statusCode, {}, 0, {}};
  auto answer = testing::readToEnd(*response);
  if (!answer) return fail(answer.error());
  out.body = std::move(*answer);
  auto doc = nlohmann::json::parse(out.body, nullptr, false);
  if (doc.is_object()) {
    out.connection = doc.value("connection", 0);
    out.echoedBody = doc.value("body", "");
  }
  return out;
}

class HttpPosixTest : public testing::WithTestServers {
 protected:
  void SetUp() override {
    WithTestServers::SetUp();
    HttpClientOptions options;
    options.timeout = 10s;
    client_ = std::make_shared<HttpClient>(makePlatformTransport(), std::move(options));
  }

  std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpPosixTest, InterimAnswersArePassedOver) {
  for (const std::string& url : {servers_.http("/interim"), servers_.https("/interim")}) {
    SCOPED_TRACE(url);
    auto got = post(*client_, url, "after early hints");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->statusCode, 200);
    EXPECT_EQ(got->echoedBody, "after early hints");
  }
}

// Only the canonical spellings of an address are checked as addresses;
// any other spelling that still dials 127.0.0.1 is a name, which no
// certificate of the test CA holds, so the connection fails. (WinHTTP checks
// the host as written; under Wine these names go to the DNS resolver first.)
TEST_F(HttpPosixTest, UnusualAddressSpellingsDoNotPassTheCertificateCheck) {
  for (std::string host : {"127.1", "2130706433", "0x7f.1", "0x7f000001", "0177.0.0.1", "127.0.0.01"}) {
    SCOPED_TRACE(host);
    auto got = post(*client_, servers_.https("/echo", host), "{}");
    EXPECT_FALSE(got) << "accepted a certificate for 127.0.0.1 and localhost as " << host;
  }
  auto canonical = post(*client_, servers_.https("/echo", "127.0.0.1"), "{}");
  EXPECT_TRUE(canonical) << canonical.error().message();
}

// A kept connection the server closed while it was idle is replaced
// before the request goes out.
TEST_F(HttpPosixTest, AKeptConnectionTheServerClosedIsReplacedUnnoticed) {
  HttpClientOptions options;
  options.timeout = 10s;
  HttpClient observer(makePlatformTransport(), std::move(options));
  for (const std::string& base : {servers_.http(""), servers_.https("")}) {
    SCOPED_TRACE(base);
    auto first = post(*client_, base + "/close-after", "{}");
    ASSERT_TRUE(first) << first.error().message();
    // Until the server has closed it, the connection is still in use.
    for (auto until = Clock::now() + 30s;;) {
      auto closed = post(observer, servers_.http("/closed?connection=" + std::to_string(first->connection)), "");
      ASSERT_TRUE(closed) << closed.error().message();
      if (nlohmann::json::parse(closed->body).value("closed", false)) break;
      ASSERT_LT(Clock::now(), until) << "the server never closed the connection";
      std::this_thread::sleep_for(10ms);
    }
    auto second = post(*client_, base + "/echo", "again");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->echoedBody, "again");
    EXPECT_NE(second->connection, first->connection);
    auto third = post(*client_, base + "/echo", "{}");
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(third->connection, second->connection) << "the new connection is kept";
  }
}

// An answer framed ambiguously (chunks beside a length, chunks in HTTP/1.0)
// is read by its chunks and ends its connection, even though the server
// would keep it: through a proxy that went by the length, the next answer
// would be read from the wrong place. A plain chunked answer keeps it.
TEST_F(HttpPosixTest, AmbiguousFramingEndsTheConnection) {
  struct Case {
    std::string path;
    bool kept;
  };
  const Case cases[] = {
      {"/framing?te=chunked", true},
      {"/framing?te=chunked&cl=5", false},
      {"/framing?te=chunked&cl=0", false},
      {"/framing?te=chunked&version=1.0", false},
  };
  for (const Case& c : cases) {
    for (const std::string& url : {servers_.http(c.path), servers_.https(c.path)}) {
      SCOPED_TRACE(url);
      auto framed = post(*client_, url, "framed");
      ASSERT_TRUE(framed) << framed.error().message();
      EXPECT_EQ(framed->echoedBody, "framed");
      auto next = post(*client_, url.substr(0, url.find("/framing")) + "/echo", "next");
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(next->echoedBody, "next");
      EXPECT_EQ(next->connection == framed->connection, c.kept);
    }
  }
}

// An address in the URL is compared with the certificate's addresses by
// value. (WinHTTP under Wine compares the text with DNS entries, so this
// shows only here.)
TEST_F(HttpPosixTest, AnAddressMatchesTheCertificateByValue) {
  if (!servers_.has("https6")) GTEST_SKIP() << "the test servers found no IPv6 loopback (::1) on this machine";
  for (std::string_view host : {"[0:0:0:0:0:0:0:1]", "[0::1]", "[::0:1]"}) {
    SCOPED_TRACE(host);
    auto got = post(*client_, servers_.httpsVia("https6", host, "/echo"), "{}");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->statusCode, 200);
  }
}

// Servers and middleboxes drop idle connections after a minute or two, so
// a connection idle for 90 seconds or more is not reused. A fake clock
// ages the kept connection.
TEST_F(HttpPosixTest, AConnectionIdleForNinetySecondsIsNotReused) {
  struct Case {
    std::chrono::seconds idle;
    bool reused;
  };
  const Case cases[] = {{0s, true}, {89s, true}, {90s, false}, {91s, false}, {3600s, false}};
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((tls ? "https, idle " : "http, idle ") + std::to_string(c.idle.count()) + " s");
      auto offset = std::make_shared<std::atomic<Clock::duration>>(Clock::duration::zero());
      HttpClientOptions options;
      options.timeout = 10s;
      HttpClient aging(makePosixTransport([offset] { return Clock::now() + offset->load(); }), options);
      std::string url = tls ? servers_.https("/echo") : servers_.http("/echo");
      auto first = post(aging, url, "{}");
      ASSERT_TRUE(first) << first.error().message();
      offset->store(c.idle);
      auto second = post(aging, url, "{}");
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(second->connection == first->connection, c.reused);
    }
  }
}

// A response head may take up to 1 MiB; beyond that the server is not one
// to wait for: the exchange fails at once rather than at its time limit.
TEST_F(HttpPosixTest, AResponseHeadBeyondOneMebibyteIsRefused) {
  constexpr size_t mebibyte = 1 << 20;
  HttpClientOptions options;
  options.timeout = 60s;
  HttpClient patient(makePlatformTransport(), options);
  auto fits = post(patient, servers_.http("/big-head?bytes=" + std::to_string(mebibyte - 4096)), "{}");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body, "ok");

  // This head never ends: only the limit can end the wait before 60 s.
  auto start = Clock::now();
  auto endless = post(patient, servers_.http("/big-head?end=0&bytes=" + std::to_string(mebibyte + 65536)), "{}");
  ASSERT_FALSE(endless);
  EXPECT_FALSE(endless.error().is(ErrorKind::timedOut)) << endless.error().message();
  EXPECT_NE(endless.error().message().find("server response headers exceeded the limit"), std::string::npos)
      << endless.error().message();
  EXPECT_LT(Clock::now() - start, 45s);
}

// Once the request went out on a kept connection, the server may have acted
// on it (an enrollment): a close without an answer fails the exchange, and
// the request is not sent again on a fresh connection.
TEST_F(HttpPosixTest, ARequestThatWentOutIsNeverSentTwice) {
  for (const std::string& base : {servers_.http(""), servers_.https("")}) {
    SCOPED_TRACE(base);
    auto first = post(*client_, base + "/drop-next", "{}");
    ASSERT_TRUE(first) << first.error().message();
    auto second = post(*client_, base + "/echo", "enroll once");
    EXPECT_FALSE(second) << "sent again on connection " << second->connection << " after " << first->connection;
    auto third = post(*client_, base + "/echo", "{}");
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_GT(third->connection, first->connection);
  }
}

// What a client trusting only the roots OpenSSL finds in SSL_CERT_DIR
// makes of the test servers; run in a process of its own, since the trust
// store is read once per process. The folder holds the test CA and the
// hashed name `openssl rehash` gives it, and SSL_CERT_FILE is unset.
[[noreturn]] void endWith(int status, const std::string& verdict) {
  std::fprintf(stderr, "%s\n", verdict.c_str());
  std::exit(status);
}

[[noreturn]] void reachThroughATrustFolder(const testing::TestServers& servers, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path ca = fs::path(getEnv("KORVEL_HTTP_TEST_DIR").value_or("")) / "ca" / "ca.pem";
  std::error_code ec;
  if (!fs::copy_file(ca, folder / "ca.pem", ec)) endWith(2, "cannot copy " + ca.string() + ": " + ec.message());
  const std::string rehash = "openssl rehash '" + folder.string() + "'";
  if (std::system(rehash.c_str()) != 0) endWith(2, "cannot run " + rehash);
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", folder.c_str(), 1);

  HttpClientOptions options;
  options.timeout = 10s;
  HttpClient client(makePlatformTransport(), std::move(options));
  auto trusted = post(client, servers.https("/echo"), "{}");
  if (!trusted) endWith(1, "the test CA's server was refused: " + trusted.error().message());
  auto outside = post(client, servers.untrusted("/echo"), "{}");
  if (outside) endWith(1, "a server whose certificate is outside the folder was accepted");
  if (outside.error().message().find("certificate") == std::string::npos) {
    endWith(1, "the server outside the folder failed for another reason: " + outside.error().message());
  }
  endWith(0, "trusted through the folder only");
}

// The folder belongs to this process: the child exits without cleaning up.
TEST_F(HttpPosixTest, RootsAreTakenFromAHashedFolderNamedBySslCertDir) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedTempDir folder("trust");
  EXPECT_EXIT(reachThroughATrustFolder(servers_, folder.path()), ::testing::ExitedWithCode(0),
              "trusted through the folder only");
}

// A kept connection that breaks while a request's body is being written
// took part of the request: the server may act on it, so the exchange
// fails and the request goes nowhere else. The body is far larger than
// the socket buffers, and the server resets the connection once the head
// has arrived, so the write fails part-way.
TEST_F(HttpPosixTest, ARequestCutOffPartWayThroughItsWriteIsNeverSentAgain) {
  int round = 0;
  for (const std::string& base : {servers_.http(""), servers_.https("")}) {
    SCOPED_TRACE(base);
    const std::string tag = std::to_string(processId()) + "-" + std::to_string(++round);
    auto kept = post(*client_, base + "/echo", "{}");
    ASSERT_TRUE(kept) << kept.error().message();
    auto cut = post(*client_, base + "/reset-in-body?tag=" + tag, std::string(size_t{32} << 20, 'x'));
    EXPECT_FALSE(cut) << "answered on connection " << cut->connection;
    auto arrivals = post(*client_, base + "/arrivals?tag=" + tag, "");
    ASSERT_TRUE(arrivals) << arrivals.error().message();
    EXPECT_EQ(nlohmann::json::parse(arrivals->body).value("count", -1), 1);
  }
}

}  // namespace
}  // namespace korvel
