// The HTTP layer's pure parts: status texts, header lists, the proxy choice, and the client's redirect handling
// over a scripted transport.

#include "net/http.h"

#include <gtest/gtest.h>

#include "base/platform.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/http_testing.h"

namespace korvel {
namespace {

using testing::FakeTransport;

TEST(HttpStatusTest, ReasonPhraseAsReceivedOrStandard) {
  EXPECT_EQ(statusText(503, ""), "503 Service Unavailable");
  EXPECT_EQ(statusText(503, "Back Soon"), "503 Back Soon");
  EXPECT_EQ(statusText(401, ""), "401 Unauthorized");
  EXPECT_EQ(statusText(200, ""), "200 OK");
  EXPECT_EQ(statusText(599, ""), "599");
}

TEST(HttpHeadersTest, NamesIgnoreLetterCase) {
  HttpHeaders h;
  h.add("Content-Type", "text/plain");
  h.add("X-Twice", "1");
  h.add("x-twice", "2");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("X-TWICE"), "1");
  h.set("X-Twice", "3");
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.get("x-twice"), "3");
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
}

TEST(ProxySettingsTest, ChoosesTheProxyBySchemeAndExclusions) {
  struct Case {
    std::string url;
    std::string noProxy;
    std::string proxy;  // empty: direct
  };
  const Case cases[] = {
      {"https://api.korvel.example/v1", "", "http://secure-proxy:3128"},
      {"http://api.korvel.example/v1", "", "http://plain-proxy:8080"},
      // Loopback never goes through a proxy.
      {"https://localhost:8443/", "", ""},
      {"http://127.0.0.1:8080/", "", ""},
      {"http://127.9.9.9/", "", ""},
      {"http://[::1]:80/", "", ""},
      {"http://sub.localhost/", "", "http://plain-proxy:8080"},
      // Exclusions.
      {"https://api.korvel.example/", "*", ""},
      {"https://api.korvel.example/", "korvel.example", ""},
      {"https://korvel.example/", "korvel.example", ""},
      {"https://notkorvel.example/", "korvel.example", "http://secure-proxy:3128"},
      {"https://korvel.example/", ".korvel.example", "http://secure-proxy:3128"},
      {"https://api.korvel.example/", ".korvel.example", ""},
      {"https://korvel.example/", "*.korvel.example", "http://secure-proxy:3128"},
      {"https://api.korvel.example/", "*.korvel.example", ""},
      {"https://API.Korvel.Example/", " other.org , KORVEL.example ", ""},
      {"https://api.korvel.example/", "korvel.example:443", ""},
      {"http://api.korvel.example/", "korvel.example:443", "http://plain-proxy:8080"},
      {"http://10.1.2.3/", "10.0.0.0/8", ""},
      {"http://11.1.2.3/", "10.0.0.0/8", "http://plain-proxy:8080"},
      {"http://192.168.1.1/", "192.168.1.1", ""},
      {"http://192.168.1.2/", "192.168.1.1", "http://plain-proxy:8080"},
      {"http://192.168.1.1:8080/", "192.168.1.1:8080", ""},
      {"http://192.168.1.1/", "192.168.1.1:8080", "http://plain-proxy:8080"},
      {"http://[2001:db8::5]/", "2001:db8::/32", ""},
      {"http://[2001:db9::5]/", "2001:db8::/32", "http://plain-proxy:8080"},
      {"http://[2001:db8::1]:8080/", "[2001:db8::1]:8080", ""},
      {"http://[2001:db8:0:0:0:0:0:1]/", "2001:db8::1", ""},
      // Malformed networks are skipped, however long what follows the slash.
      {"http://10.1.2.3/", "10.0.0.0/8 172.16.0.0/12", "http://plain-proxy:8080"},
      {"http://10.1.2.3/", "10.0.0.0/99999999999999999999", "http://plain-proxy:8080"},
      {"http://10.1.2.3/", "10.0.0.0/0008", "http://plain-proxy:8080"},
      {"http://10.1.2.3/", "10.0.0.0/33", "http://plain-proxy:8080"},
      {"http://10.1.2.3/", "10.0.0.0/8 172.16.0.0/12, 10.0.0.0/8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " with NO_PROXY=" + c.noProxy);
    ProxySettings settings{"plain-proxy:8080", "http://secure-proxy:3128", c.noProxy};
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url);
    auto proxy = settings.proxyFor(*url);
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_EQ(*proxy ? (*proxy)->text() : "", c.proxy);
  }
}

// A value that does not parse is an error naming the variable, never a
// guess: read again behind "http://", "http://ops:p#ss@proxy:3128" would
// be a proxy at the host "http", whoever answers that name. The value is
// never quoted, since the password may be anywhere in it. The plain forms
// without a scheme keep working.
TEST(ProxySettingsTest, ValuesThatDoNotParseAreRefusedNamingTheVariable) {
  auto url = parseUrl("https://api.korvel.example/");
  ASSERT_TRUE(url);
  struct Case {
    std::string value;
    std::string want;  // the proxy's [userinfo@]host:port, always http; empty: refused
  };
  const Case cases[] = {
      {"proxy:3128", "proxy:3128"},
      {"10.0.0.1:3128", "10.0.0.1:3128"},
      {"[fd00::1]:3128", "[fd00::1]:3128"},
      {"http://proxy:3128/", "proxy:3128"},
      {"ops:secret@proxy:3128", "ops:secret@proxy:3128"},
      {"http://ops:p%23ss@proxy:3128", "ops:p%23ss@proxy:3128"},
      {"http://ops:p@ss@proxy:3128", "ops:p@ss@proxy:3128"},  // the last '@' ends the user information
      // A raw '#', '/' or '?' in the password.
      {"http://ops:p#ss@proxy:3128", ""},
      {"ops:p#ss@proxy:3128", ""},
      {"http://ops:p/ss@proxy:3128", ""},
      {"http://ops:12/ss@proxy:3128", ""},  // parses, with the host "ops" and a path: still refused
      {"ops:p/ss@proxy:3128", ""},
      {"http://ops:p?ss@proxy:3128", ""},
      {"ops:p?ss@proxy:3128", ""},
      // Other values that are no proxy URL.
      {"proxy\x01:3128", ""},
      {"proxy:3128/%zz", ""},
      {"http://proxy:3128/path", ""},
      {"http://", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    for (std::string variable : {"HTTPS_PROXY", "https_proxy"}) {
      ProxySettings settings{"", c.value, ""};
      settings.httpsProxyVariable = variable;
      auto proxy = settings.proxyFor(*url);
      if (!c.want.empty()) {
        ASSERT_TRUE(proxy) << proxy.error().message();
        ASSERT_TRUE(*proxy);
        EXPECT_EQ((*proxy)->scheme, "http");
        EXPECT_EQ(((*proxy)->hasUserinfo ? (*proxy)->userinfo + "@" : "") + (*proxy)->hostPort(), c.want);
        continue;
      }
      ASSERT_FALSE(proxy) << (*proxy ? (*proxy)->text() : "direct");
      const std::string message = proxy.error().message();
      EXPECT_TRUE(message.starts_with("invalid proxy address in " + variable + ": ")) << message;
      for (std::string secret : {"p#ss", "p/ss", "p?ss", "ss@", "3128"}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
      }
    }
  }
  // An empty variable means no proxy, and a request the proxy would not
  // carry never meets the broken value.
  auto none = ProxySettings({"", "", ""}).proxyFor(*url);
  ASSERT_TRUE(none && !*none);
  auto excluded = ProxySettings({"", "http://ops:p#ss@proxy:3128", "korvel.example"}).proxyFor(*url);
  ASSERT_TRUE(excluded && !*excluded);
  // The plain http variable is named for an http request.
  auto plain = parseUrl("http://api.korvel.example/");
  ASSERT_TRUE(plain);
  auto http = ProxySettings({"ops:p#ss@proxy:3128", "", ""}).proxyFor(*plain);
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().message().starts_with("invalid proxy address in HTTP_PROXY: ")) << http.error().message();
}

// A port out of range would wrap to another port when dialled (99999 to
// 65535): the proxy is refused with an error that names the variable it
// came from, and never quotes the port, where a mistyped value may hold a
// password. A request the proxy would not carry goes on unhindered.
TEST(ProxySettingsTest, PortsOutOfRangeAreRefusedNamingTheVariable) {
  struct Case {
    std::string url;
    std::string value;
    std::string error;  // empty: this proxy, accepted
  };
  const std::string outOfRange = ": port is not between 1 and 65535";
  const Case cases[] = {
      {"https://api.korvel.example/", "http://127.0.0.1:99999", "invalid proxy address in HTTPS_PROXY" + outOfRange},
      {"https://api.korvel.example/", "127.0.0.1:65536", "invalid proxy address in HTTPS_PROXY" + outOfRange},
      {"https://api.korvel.example/", "http://proxy:0", "invalid proxy address in HTTPS_PROXY" + outOfRange},
      {"https://api.korvel.example/", "http://admin:123456789", "invalid proxy address in HTTPS_PROXY" + outOfRange},
      {"https://api.korvel.example/", "http://proxy:4294967376", "invalid proxy address in HTTPS_PROXY" + outOfRange},
      {"http://api.korvel.example/", "http://proxy:70000", "invalid proxy address in HTTP_PROXY" + outOfRange},
      {"https://api.korvel.example/", "http://proxy:65535", ""},
      {"https://api.korvel.example/", "http://proxy:1", ""},
      {"https://api.korvel.example/", "http://proxy:", ""},
      {"https://127.0.0.1/", "http://proxy:99999", ""},  // loopback: no proxy at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " via " + c.value);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url);
    auto proxy = ProxySettings({c.value, c.value, ""}).proxyFor(*url);
    if (c.error.empty()) {
      ASSERT_TRUE(proxy) << proxy.error().message();
      continue;
    }
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().message(), c.error);
  }
  // The lower-case variable is named when it is the one that was used.
  auto url = parseUrl("https://api.korvel.example/");
  ASSERT_TRUE(url);
  ProxySettings lower{"", "proxy:99999", ""};
  lower.httpsProxyVariable = "https_proxy";
  auto proxy = lower.proxyFor(*url);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().message(), "invalid proxy address in https_proxy" + outOfRange);

  // As the environment gives it: an empty upper-case variable leaves the
  // choice to the lower-case one. (Windows has one variable for both
  // spellings, and reads it by the upper-case name.)
  const std::string saved[] = {getEnv("HTTPS_PROXY").value_or(""), getEnv("https_proxy").value_or("")};
  ASSERT_TRUE(setEnv("HTTPS_PROXY", ""));
  ASSERT_TRUE(setEnv("https_proxy", "http://proxy:99999"));
  const std::string named = getEnv("HTTPS_PROXY").value_or("").empty() ? "https_proxy" : "HTTPS_PROXY";
  auto fromEnvironment = ProxySettings::fromEnvironment().proxyFor(*url);
  ASSERT_TRUE(setEnv("HTTPS_PROXY", saved[0]));
  ASSERT_TRUE(setEnv("https_proxy", saved[1]));
  ASSERT_FALSE(fromEnvironment);
  EXPECT_EQ(fromEnvironment.error().message(), "invalid proxy address in " + named + outOfRange);
}

// Without a proxy variable for the scheme, the platform's own proxy
// configuration (WinHTTP's) may carry the request; a variable, loopback or
// a NO_PROXY match keeps the environment's decision.
TEST(ProxySettingsTest, WhatIsLeftToThePlatformsProxy) {
  struct Case {
    ProxySettings settings;
    std::string url;
    bool platform;
  };
  const Case cases[] = {
      {{"", "", ""}, "https://api.korvel.example/", true},
      {{"", "", ""}, "http://api.korvel.example/", true},
      {{"plain-proxy:8080", "", ""}, "https://api.korvel.example/", true},  // http's proxy is not https's
      {{"", "http://secure-proxy:3128", ""}, "https://api.korvel.example/", false},
      {{"", "proxy\x01:3128", ""}, "https://api.korvel.example/", false},  // set, if unusable: no proxy
      {{"", "", "korvel.example"}, "https://api.korvel.example/", false},
      {{"", "", "*"}, "https://api.korvel.example/", false},
      {{"", "", "other.example"}, "https://api.korvel.example/", true},
      {{"", "", ""}, "https://localhost:8443/", false},
      {{"", "", ""}, "http://127.0.0.1:8080/", false},
      {{"", "", ""}, "http://[::1]/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " with HTTP_PROXY=" + c.settings.httpProxy + " HTTPS_PROXY=" + c.settings.httpsProxy +
                 " NO_PROXY=" + c.settings.noProxy);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(c.settings.leavesProxyToPlatform(*url), c.platform);
    if (c.platform) {
      auto proxy = c.settings.proxyFor(*url);
      ASSERT_TRUE(proxy) << proxy.error().message();
      EXPECT_FALSE(*proxy) << "never both";
    }
  }
}

// Redirect handling that the loopback servers cannot easily provoke.
class RedirectTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();

  HttpClient client(RedirectCheck check = {}) {
    HttpClientOptions options;
    options.checkRedirect = std::move(check);
    options.proxies = ProxySettings{};
    return HttpClient(transport_, std::move(options));
  }

  void redirect(int code, std::string location) {
    FakeTransport::Answer answer;
    answer.status = code;
    answer.headers.set("Location", std::move(location));
    transport_->enqueue(std::move(answer));
  }
};

TEST_F(RedirectTest, UnparsableLocationEndsTheExchange) {
  redirect(302, "http://x:y/");
  auto request = newHttpRequest("POST", "https://api.example/v1/agents/a/heartbeat", std::string("{}"));
  ASSERT_TRUE(request);
  auto response = client().send(*request, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Post \"https://api.example/v1/agents/a/heartbeat\": failed to parse Location header \"http://x:y/\": "
            "parse \"http://x:y/\": invalid port after host");
}

TEST_F(RedirectTest, CredentialsStayWithTheFirstDomainAndOtherHeadersFollow) {
  redirect(307, "https://eu.api.example/a");    // subdomain: kept
  redirect(307, "https://api.example:8443/b");  // same host, other port: kept
  redirect(307, "https://cdn.example/c");       // elsewhere: dropped
  redirect(307, "https://api.example/d");       // back home: still dropped
  transport_->enqueue(200, "done");
  auto request = newHttpRequest("POST", "https://api.example/start", std::string("{}"));
  ASSERT_TRUE(request);
  request->headers.set("Authorization", "Bearer t");
  request->headers.set("Cookie", "a=b");
  request->headers.set("Content-Type", "application/json");
  auto response = client().send(*request, {});
  ASSERT_TRUE(response) << response.error().message();
  auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), 5u);
  const bool expected[] = {true, true, true, false, false};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].url.text());
    EXPECT_EQ(sent[i].headers.has("Authorization"), expected[i]);
    EXPECT_EQ(sent[i].headers.has("Cookie"), expected[i]);
    EXPECT_EQ(sent[i].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].body, "{}");
  }
  EXPECT_EQ(response->request.url.text(), "https://api.example/d");
}

// Credentials follow a redirect only to the first host or a subdomain of
// it, over https: a host that merely ends with the same letters is someone
// else, and an address has no subdomains.
TEST(RedirectCredentialsTest, FollowTheFirstHostAndItsSubdomainsOnly) {
  struct Case {
    std::string location;
    bool kept;
    std::string first = "https://api.example/start";
  };
  const Case cases[] = {
      {"https://1.10.0.0.5/next", false, "https://10.0.0.5/start"},
      {"https://x.10.0.0.5/next", false, "https://10.0.0.5/start"},
      {"https://10.0.0.5:8443/next", true, "https://10.0.0.5/start"},
      {"https://a.0x7f.0x1/next", false, "https://0x7f.0x1/start"},
      {"https://5.10.0.0.5./next", false, "https://10.0.0.5./start"},
      {"https://eu.api.example./next", true, "https://api.example./start"},
      {"https://api.example/next", true},
      {"https://API.Example/next", true},
      {"https://api.example:8443/next", true},
      {"http://api.example/next", false},
      {"https://eu.api.example/next", true},
      {"https://a.b.api.example/next", true},
      {"https://xapi.example/next", false},
      {"https://x-api.example/next", false},
      {"https://example/next", false},
      {"https://api.example.evil/next", false},
      {"https://api.examplex/next", false},
      {"https://cdn.example/next", false},
      {"https://127.0.0.1/next", false},
      {"https://[::1]/next", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto transport = std::make_shared<FakeTransport>();
    FakeTransport::Answer moved;
    moved.status = 307;
    moved.headers.set("Location", c.location);
    transport->enqueue(std::move(moved));
    transport->enqueue(200);
    HttpClientOptions options;
    options.proxies = ProxySettings{};
    HttpClient client(transport, std::move(options));
    auto request = newHttpRequest("POST", c.first, std::string("{}"));
    ASSERT_TRUE(request);
    request->headers.set("Authorization", "Bearer t");
    request->headers.set("Cookie", "a=b");
    ASSERT_TRUE(client.send(*request, {}));
    auto sent = transport->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].headers.has("Authorization"), c.kept);
    EXPECT_EQ(sent[1].headers.has("Cookie"), c.kept);
  }
}

// Credentials never travel in clear: a hop from https to http drops them
// for good, also on the same host and port.
TEST_F(RedirectTest, CredentialsNeverFollowARedirectThatLeavesHttps) {
  struct Case {
    std::string first;
    std::vector<std::string> hops;
    std::vector<bool> authorization;  // per request sent, the first included
  };
  const Case cases[] = {
      {"https://api.example/a", {"http://api.example/b"}, {true, false}},
      {"https://api.example/a", {"http://api.example:443/b"}, {true, false}},
      {"https://api.example/a", {"//api.example/b", "http://api.example/c"}, {true, true, false}},
      {"https://api.example/a", {"http://api.example/b", "https://api.example/c"}, {true, false, false}},
      {"https://api.example/a", {"https://api.example/b"}, {true, true}},
      {"http://api.example/a", {"http://api.example/b"}, {true, true}},  // never was https
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.hops.back());
    transport_ = std::make_shared<FakeTransport>();
    for (const std::string& hop : c.hops) redirect(307, hop);
    transport_->enqueue(200);
    auto request = newHttpRequest("POST", c.first, std::string("{}"));
    ASSERT_TRUE(request);
    request->headers.set("Authorization", "Bearer t");
    request->headers.set("Cookie", "a=b");
    ASSERT_TRUE(client().send(*request, {}));
    auto sent = transport_->requests();
    ASSERT_EQ(sent.size(), c.authorization.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(sent[i].url.text());
      EXPECT_EQ(sent[i].headers.has("Authorization"), c.authorization[i]);
      EXPECT_EQ(sent[i].headers.has("Cookie"), c.authorization[i]);
    }
  }
}

// Errors of sending reach log lines: a password in the URL, the Location
// value or text that does not parse is never shown.
TEST_F(RedirectTest, PasswordsInUrlsAreRedactedInErrors) {
  FakeTransport::Answer refused;
  refused.error = Error("connection refused");
  transport_->enqueue(refused);
  auto request = newHttpRequest("POST", "https://ops:secret@api.example/v1/agents/enroll", std::string("{}"));
  ASSERT_TRUE(request);
  auto response = client().send(*request, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Post \"https://xxxxx@api.example/v1/agents/enroll\": connection refused");

  redirect(302, "http://u:hunter2@x:y/");
  response = client().send(*request, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message().find("hunter2"), std::string::npos) << response.error().message();
  EXPECT_EQ(response.error().message().find("secret"), std::string::npos) << response.error().message();

  auto unparsable = newHttpRequest("POST", "https://ops:secret@api.example:port/");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "parse \"https://xxxxx@api.example:port/\": invalid port after host");
}

// Everything between "://" and the last '@' before the first '/' is user
// information, however malformed the rest: a user name and password, a
// bare token, a password holding '#', '?', ':' or '@'.
TEST(HttpUrlTest, RedactsTheUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://ops:secret@host/", "https://xxxxx@host/"},
      {"https://ops:@host", "https://xxxxx@host"},
      {"https://TOKEN@host/", "https://xxxxx@host/"},
      {"https://TOKEN@host", "https://xxxxx@host"},
      {"https://admin:p#ss@api.example/", "https://xxxxx@api.example/"},
      {"https://admin:p?ss@api.example/", "https://xxxxx@api.example/"},
      {"https://admin:p#ss@api.example", "https://xxxxx@api.example"},
      {"https://o:p:q@a@host:8443/p?x=a:b@c", "https://xxxxx@host:8443/p?x=a:b@c"},
      {"HTTPS://a b:c d@host:x/", "HTTPS://xxxxx@host:x/"},
      {"//u:p@host/x", "//xxxxx@host/x"},
      {"https://host/path:x@y", "https://host/path:x@y"},
      {"/relative:a@b", "/relative:a@b"},
      {"https://host", "https://host"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(redactedUrlText(text), expected) << text;
}

// A URL that does not parse reaches the log inside its parse error: no part
// of the password shows there, neither in the quoted URL nor in the reason.
TEST(HttpUrlTest, ParseErrorsNeverShowThePassword) {
  const std::string cases[] = {
      "https://admin:p#ss@api.example/",    "https://admin:p#s%zz@api.example/", "https://admin:pa%zzss@api.example/",
      "https://pass@api.example:port/",     "https://admin:pass@[::1]x/",        "https://admin:p?ss@bad host/",
      "https://admin:pass@api.example:99x", "http://admin:p#ss@h:p/\x01",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto url = parseUrl(text);
    ASSERT_FALSE(url);
    const std::string& message = url.error().message();
    EXPECT_EQ(message.find("pass"), std::string::npos) << message;
    EXPECT_EQ(message.find("p#s"), std::string::npos) << message;
    EXPECT_EQ(message.find("p?s"), std::string::npos) << message;
    EXPECT_EQ(message.find("zz"), std::string::npos) << message;
    EXPECT_NE(message.find("xxxxx@"), std::string::npos) << message;
  }
}

TEST(HttpUrlTest, RedactedShowsNoUserInformation) {
  auto url = parseUrl("https://ops:secret@host:8443/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->redacted(), "https://xxxxx@host:8443/x");
}

TEST_F(RedirectTest, SeeOtherTurnsIntoGetAndStaysGet) {
  redirect(303, "/next");
  redirect(307, "/last");  // repeats the GET, still without body
  transport_->enqueue(200);
  auto request = newHttpRequest("POST", "http://api.example/first", std::string("{}"));
  ASSERT_TRUE(request);
  ASSERT_TRUE(client().send(*request, {}));
  auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_FALSE(sent[1].body);
  EXPECT_EQ(sent[2].method, "GET");
  EXPECT_FALSE(sent[2].body);
  EXPECT_EQ(sent[2].url.text(), "http://api.example/last");
}

TEST_F(RedirectTest, TheCheckSeesEveryEarlierRequest) {
  for (int i = 0; i < 3; ++i) redirect(302, "/hop" + std::to_string(i));
  transport_->enqueue(200);
  std::vector<size_t> viaSizes;
  auto check = [&](const HttpRequest& next, const std::vector<HttpRequest>& via) -> Status {
    viaSizes.push_back(via.size());
    EXPECT_EQ(via.front().url.text(), "http://api.example/start");
    EXPECT_EQ(via.back().url.path, via.size() == 1 ? "/start" : "/hop" + std::to_string(via.size() - 2));
    EXPECT_FALSE(next.headers.has("Authorization"));  // the first request carried none
    return {};
  };
  auto request = newHttpRequest("GET", "http://api.example/start");
  ASSERT_TRUE(request);
  ASSERT_TRUE(client(check).send(*request, {}));
  EXPECT_EQ(viaSizes, (std::vector<size_t>{1, 2, 3}));
}

TEST_F(RedirectTest, TransportErrorsAreWrappedWithTheFailingUrl) {
  redirect(302, "https://mirror.example/file");
  FakeTransport::Answer refused;
  refused.error = Error("connection refused");
  transport_->enqueue(refused);
  auto request = newHttpRequest("GET", "https://downloads.example/file");
  ASSERT_TRUE(request);
  auto response = client().send(*request, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Get \"https://mirror.example/file\": connection refused");
  ASSERT_NE(response.error().cause(), nullptr);
  EXPECT_EQ(response.error().cause()->message(), "connection refused");
}

// Each request through such a proxy fails at once, naming the request, and
// nothing is sent anywhere.
TEST_F(RedirectTest, AProxyPortOutOfRangeFailsTheRequest) {
  HttpClientOptions options;
  options.proxies = ProxySettings{"", "http://127.0.0.1:99999", ""};
  HttpClient client(transport_, std::move(options));
  auto request = newHttpRequest("POST", "https://api.example/v1/agents/enroll", std::string("{}"));
  ASSERT_TRUE(request);
  auto response = client.send(*request, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Post \"https://api.example/v1/agents/enroll\": invalid proxy address in HTTPS_PROXY: port is not "
            "between 1 and 65535");
  EXPECT_TRUE(transport_->requests().empty());
}

}  // namespace
}  // namespace korvel
