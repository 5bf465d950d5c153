// What the POSIX transport does on its own that WinHTTP under Wine cannot
// show: it passes over interim answers and replaces a kept connection that
// the server dropped just as it was reused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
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
  char buffer[4096];
  for (;;) {
    auto n = response->read(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.body.append(buffer, *n);
  }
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
    client = std::make_shared<HttpClient>(makePlatformTransport(), std::move(options));
  }

  std::shared_ptr<HttpClient> client;
};

TEST_F(HttpPosixTest, InterimAnswersArePassedOver) {
  for (const std::string& url : {servers.http("/interim"), servers.https("/interim")}) {
    SCOPED_TRACE(url);
    auto got = post(*client, url, "after early hints");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->statusCode, 200);
    EXPECT_EQ(got->echoedBody, "after early hints");
  }
}

TEST_F(HttpPosixTest, AKeptConnectionTheServerDropsIsReplacedUnnoticed) {
  for (const std::string& base : {servers.http(""), servers.https("")}) {
    SCOPED_TRACE(base);
    auto first = post(*client, base + "/drop-next", "{}");
    ASSERT_TRUE(first) << first.error().message();
    auto second = post(*client, base + "/echo", "again");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->echoedBody, "again");
    EXPECT_NE(second->connection, first->connection);
    auto third = post(*client, base + "/echo", "{}");
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(third->connection, second->connection) << "the new connection is kept";
  }
}

}  // namespace
}  // namespace korvel
