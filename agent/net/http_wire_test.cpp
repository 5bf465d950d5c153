// HTTP/1.1 on the wire: the request heads the POSIX transport writes, the
// response heads it reads, how it decides where a body ends and whether the
// connection can be reused, and the chunked decoder fed the way a socket
// delivers bytes (whole, or a byte at a time into a tiny buffer).

#include "net/http_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace korvel {
namespace {

Url url(std::string_view text) {
  auto parsed = parseUrl(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? *parsed : Url{};
}

HttpHeaders headers(std::vector<HttpHeader> entries) { return HttpHeaders{std::move(entries)}; }

// ---- request heads ----

TEST(RequestHeadTest, WritesTheExactHead) {
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    std::string head;
  };
  const Case cases[] = {
      {"get",
       "GET",
       "http://Api.Example:8080/v1/agents?x=1#frag",
       {{"Authorization", "Bearer t"}, {"X-A", "1"}},
       std::nullopt,
       "GET /v1/agents?x=1 HTTP/1.1\r\nHost: api.example:8080\r\nAuthorization: Bearer t\r\nX-A: 1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"post with a body",
       "POST",
       "https://api.example/v1/heartbeat",
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       "POST /v1/heartbeat HTTP/1.1\r\nHost: api.example\r\nContent-Type: application/json\r\n"
       "Content-Length: 7\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"an empty body still has a length",
       "POST",
       "http://h/x",
       {},
       "",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"the caller's encoding wins",
       "GET",
       "http://h",
       {{"accept-encoding", "identity"}},
       std::nullopt,
       "GET / HTTP/1.1\r\nHost: h\r\naccept-encoding: identity\r\n\r\n"},
      {"framing headers are the transport's own",
       "POST",
       "http://h/x",
       {{"host", "evil"},
        {"X-Before", "1"},
        {"Content-Length", "99"},
        {"CONNECTION", "close"},
        {"Transfer-Encoding", "chunked"},
        {"X-After", "2"}},
       "abc",
       "POST /x HTTP/1.1\r\nHost: h\r\nX-Before: 1\r\nX-After: 2\r\nContent-Length: 3\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"ipv6 host",
       "GET",
       "http://[::1]:9000/p",
       {},
       std::nullopt,
       "GET /p HTTP/1.1\r\nHost: [::1]:9000\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRequest request;
    request.method = c.method;
    request.url = url(c.target);
    request.headers = headers(c.headers);
    request.body = c.body;
    EXPECT_EQ(requestHead(request, false), c.head);
  }
}

TEST(RequestHeadTest, ThroughAProxyUsesTheAbsoluteTargetAndTheProxysCredentials) {
  struct Case {
    std::string proxy;
    std::string authorization;  // the Proxy-Authorization line, or empty for none
  };
  const Case cases[] = {
      {"http://proxy:3128", ""},
      {"http://a%40b:p:w@proxy:3128", "Proxy-Authorization: Basic YUBiOnA6dw==\r\n"},  // "a@b:p:w"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    TransportRequest request;
    request.method = "GET";
    request.url = url("http://user:secret@Api.Example/v1/x?y");
    request.proxy = url(c.proxy);
    EXPECT_EQ(requestHead(request, true),
              "GET http://api.example/v1/x?y HTTP/1.1\r\nHost: api.example\r\n"
              "Accept-Encoding: gzip\r\n" +
                  c.authorization + "\r\n");
    // Inside a CONNECT tunnel the request goes to the origin server, which
    // must see neither the absolute target nor the proxy's credentials.
    EXPECT_EQ(requestHead(request, false),
              "GET /v1/x?y HTTP/1.1\r\nHost: api.example\r\nAccept-Encoding: gzip\r\n\r\n");
  }
}

TEST(RequestHeadTest, ConnectNamesTheTargetsHostAndPort) {
  struct Case {
    std::string target, proxy, head;
  };
  const Case cases[] = {
      {"https://Api.Example/v1/x", "http://proxy:3128",
       "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\n\r\n"},
      {"https://[2001:db8::1]:8443/", "http://u%3Ax:p%25@proxy:3128",
       "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
       "Proxy-Authorization: Basic dTp4OnAl\r\n\r\n"},  // "u:x:p%"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " via " + c.proxy);
    EXPECT_EQ(connectRequestHead(url(c.target), url(c.proxy)), c.head);
  }
}

TEST(RequestHeadTest, BasicCredentialsEncodeTheDecodedUserinfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://proxy", ""},
      {"http://a:b@proxy", "Basic YTpi"},             // 3 bytes: no padding
      {"http://a:bc@proxy", "Basic YTpiYw=="},        // 1 byte left over
      {"http://a:bcd@proxy", "Basic YTpiY2Q="},       // 2 bytes left over
      {"http://%C3%BC:%FF@proxy", "Basic w7w6/w=="},  // bytes above 0x7f
      // Without a password the colon still separates an empty one.
      {"http://user@proxy", "Basic dXNlcjo="},
      {"http://u%3Ap@proxy", "Basic dTpwOg=="},  // an escaped colon belongs to the user name
      {"http://@proxy", "Basic Og=="},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(basicCredentials(url(text)), expected);
  }
}

// ---- response heads ----

TEST(ResponseHeadTest, SizeEndsAtTheFirstBlankLine) {
  const std::pair<std::string, std::optional<size_t>> cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 25},
      {"HTTP/1.1 200 OK\nA: b\n\n", 22},
      {"HTTP/1.1 200 OK\r\nA: b\n\r\n", 24},
      {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\nmore", 19},
      {"HTTP/1.1 200 OK\n\nx\n\n", 17},
      {"", std::nullopt},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r", std::nullopt},
  };
  for (const auto& [data, size] : cases) {
    SCOPED_TRACE(quote(data));
    EXPECT_EQ(responseHeadSize(data), size);
  }
}

// A head arriving in pieces is scanned piece by piece: each call is told
// how much an earlier one saw, and the result is the same wherever the
// pieces split, a line end cut in two included.
TEST(ResponseHeadTest, SizeScansOnlyWhatArrivedSinceTheLastLook) {
  for (std::string head :
       {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", "HTTP/1.1 200 OK\nA: b\n\nbody", "HTTP/1.1 200 OK\r\nA: b\n\r\nbody"}) {
    const auto whole = responseHeadSize(head);
    ASSERT_TRUE(whole);
    for (size_t first = 0; first <= head.size(); ++first) {
      for (size_t second = first; second <= head.size(); ++second) {
        SCOPED_TRACE(quote(head) + " split at " + std::to_string(first) + " and " + std::to_string(second));
        std::string_view data(head);
        size_t scanned = 0;
        std::optional<size_t> found;
        for (size_t end : {first, second, head.size()}) {
          found = responseHeadSize(data.substr(0, end), scanned);
          if (found) break;
          scanned = end;
        }
        EXPECT_EQ(found, whole);
      }
    }
  }
  // What was scanned is not looked at again: a blank line the caller says
  // it has seen in vain is not found a second time.
  EXPECT_EQ(responseHeadSize("X\n\nHTTP/1.1 200 OK\r\n\r\n", 5), 22u);
}

TEST(ResponseHeadTest, ParsesStatusLines) {
  struct Case {
    std::string line;
    int minor, code;
    std::string reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 1, 200, "OK"},
      {"HTTP/1.1 503 ", 1, 503, ""},
      {"HTTP/1.1 204", 1, 204, ""},
      {"HTTP/1.0 404 Not Found", 0, 404, "Not Found"},
      {"HTTP/1.1 101 Switching Protocols", 1, 101, "Switching Protocols"},
      {"HTTP/1.1 599 Some Odd Reason", 1, 599, "Some Odd Reason"},
  };
  for (const Case& c : cases) {
    for (std::string end : {"\r\n", "\n"}) {
      SCOPED_TRACE(quote(c.line + end));
      auto head = parseResponseHead(c.line + end + end);
      ASSERT_TRUE(head) << head.error().message();
      EXPECT_EQ(head->versionMinor, c.minor);
      EXPECT_EQ(head->statusCode, c.code);
      EXPECT_EQ(head->reason, c.reason);
      EXPECT_TRUE(head->headers.entries.empty());
    }
  }
}

TEST(ResponseHeadTest, RejectsMalformedStatusLines) {
  const std::string cases[] = {
      "garbage",         "",
      "HTTP/2 200",      "HTTP/2.0 200 OK",
      "HTTP/1.1 20 OK",  "HTTP/1.1 2000 X",
      "HTTP/1.1 20x OK", "HTTP/1.1  200 OK",
      "HTTP/1.x 200 OK", "HTTP/1.1 099 Low",
      "http/1.1 200 OK", "ICY 200 OK",
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(quote(line));
    auto head = parseResponseHead(line + "\r\nA: b\r\n\r\n");
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), "malformed HTTP response " + quote(line));
  }
}

TEST(ResponseHeadTest, ParsesHeaders) {
  auto head = parseResponseHead(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type:  text/plain \t\r\n"
      "Set-Cookie: a=1\r\n"
      "X-Folded: first\r\n"
      "  second\t\r\n"
      "\tthird\r\n"
      "set-cookie: b=2\n"
      "Empty:\r\n"
      "\r\n");
  ASSERT_TRUE(head) << head.error().message();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"X-Folded", "first second third"},
      {"set-cookie", "b=2"},          {"Empty", ""},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const HttpHeader& h : head->headers.entries) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, expected);
}

TEST(ResponseHeadTest, RejectsMalformedHeaderLines) {
  const std::string cases[] = {
      "No colon here",
      ": no name",
      "Name : space before the colon",
      " folded before any header",
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(quote(line));
    auto head = parseResponseHead("HTTP/1.1 200 OK\r\n" + line + "\r\n\r\n");
    ASSERT_FALSE(head);
    EXPECT_NE(head.error().message().find(line), std::string::npos) << head.error().message();
  }
}

// ---- body framing ----

TEST(BodyFramingTest, FollowsTheMessageLengthRules) {
  using Kind = BodyFraming::Kind;
  struct Case {
    std::string name;
    int minor, status;
    std::string method;
    std::vector<HttpHeader> headers;
    Kind kind;
    uint64_t length;
    bool keepAlive;
  };
  const Case cases[] = {
      {"HEAD has no body", 1, 200, "HEAD", {{"Content-Length", "10"}}, Kind::none, 0, true},
      {"100 has no body", 1, 100, "GET", {}, Kind::none, 0, true},
      {"101 never keeps the connection", 1, 101, "GET", {{"Connection", "upgrade"}}, Kind::none, 0, false},
      {"204 has no body", 1, 204, "GET", {{"Content-Length", "10"}}, Kind::none, 0, true},
      {"304 has no body", 1, 304, "GET", {{"Transfer-Encoding", "chunked"}}, Kind::none, 0, true},
      {"chunked", 1, 200, "GET", {{"Transfer-Encoding", "chunked"}}, Kind::chunked, 0, true},
      {"chunked in any case", 1, 200, "GET", {{"transfer-encoding", "Chunked"}}, Kind::chunked, 0, true},
      {"chunked with blanks", 1, 200, "GET", {{"Transfer-Encoding", " chunked "}}, Kind::chunked, 0, true},
      // Ambiguous framing: read by the chunks, then the connection ends.
      {"chunked overrides a length, then closes",
       1,
       200,
       "GET",
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       Kind::chunked,
       0,
       false},
      {"chunked overrides a zero length, then closes",
       1,
       200,
       "GET",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}},
       Kind::chunked,
       0,
       false},
      {"HTTP/1.0 chunked closes", 0, 200, "GET", {{"Transfer-Encoding", "chunked"}}, Kind::chunked, 0, false},
      {"HTTP/1.0 chunked closes despite keep-alive",
       0,
       200,
       "GET",
       {{"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}},
       Kind::chunked,
       0,
       false},
      {"length", 1, 200, "GET", {{"Content-Length", "1234"}}, Kind::length, 1234, true},
      {"length 0", 1, 200, "POST", {{"Content-Length", "0"}}, Kind::none, 0, true},
      {"large length",
       1,
       200,
       "GET",
       {{"Content-Length", "18446744073709551615"}},
       Kind::length,
       18446744073709551615u,
       true},
      {"equal lengths", 1, 200, "GET", {{"Content-Length", "5"}, {"content-length", "5"}}, Kind::length, 5, true},
      {"equal list", 1, 200, "GET", {{"Content-Length", "5, 5"}}, Kind::length, 5, true},
      {"no length", 1, 200, "GET", {}, Kind::untilClose, 0, false},
      {"close", 1, 200, "GET", {{"Content-Length", "1"}, {"Connection", "close"}}, Kind::length, 1, false},
      {"close in a list",
       1,
       200,
       "GET",
       {{"Content-Length", "1"}, {"Connection", "Upgrade , CLOSE"}},
       Kind::length,
       1,
       false},
      {"close on a second line",
       1,
       200,
       "GET",
       {{"Content-Length", "1"}, {"Connection", "keep-alive"}, {"connection", "Close"}},
       Kind::length,
       1,
       false},
      {"closed is not close",
       1,
       200,
       "GET",
       {{"Content-Length", "1"}, {"Connection", "closed"}},
       Kind::length,
       1,
       true},
      {"HTTP/1.0 closes", 0, 200, "GET", {{"Content-Length", "1"}}, Kind::length, 1, false},
      {"HTTP/1.0 keep-alive",
       0,
       200,
       "GET",
       {{"Content-Length", "1"}, {"Connection", "Keep-Alive"}},
       Kind::length,
       1,
       true},
      {"HTTP/1.0 keep-alive without length", 0, 200, "GET", {{"Connection", "keep-alive"}}, Kind::untilClose, 0, false},
      {"HTTP/1.0 304 keep-alive", 0, 304, "GET", {{"Connection", "keep-alive"}}, Kind::none, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead head;
    head.versionMinor = c.minor;
    head.statusCode = c.status;
    head.headers = headers(c.headers);
    auto framing = bodyFraming(head, c.method);
    ASSERT_TRUE(framing) << framing.error().message();
    EXPECT_EQ(framing->kind, c.kind);
    if (c.kind == Kind::length) {
      EXPECT_EQ(framing->length, c.length);
    }
    EXPECT_EQ(framing->keepAlive, c.keepAlive);
  }
}

// A transfer coding other than chunked would reach the caller still coded
// (gzip beneath the chunks, say), so only chunked alone is read.
TEST(BodyFramingTest, RefusesTransferCodingsOtherThanChunked) {
  struct Case {
    std::vector<HttpHeader> headers;
    std::string error;
  };
  const Case cases[] = {
      {{{"Transfer-Encoding", "gzip, chunked"}}, R"(unsupported transfer encoding: "gzip, chunked")"},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       R"(unsupported transfer encoding: "gzip, chunked")"},
      {{{"Transfer-Encoding", "chunked, gzip"}}, R"(unsupported transfer encoding: "chunked, gzip")"},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       R"(unsupported transfer encoding: "chunked, chunked")"},
      {{{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}, R"(unsupported transfer encoding: "gzip")"},
      {{{"Transfer-Encoding", "identity"}}, R"(unsupported transfer encoding: "identity")"},
      {{{"Transfer-Encoding", ""}}, R"(unsupported transfer encoding: "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    for (int minor : {0, 1}) {
      ResponseHead head;
      head.versionMinor = minor;
      head.statusCode = 200;
      head.headers = headers(c.headers);
      auto framing = bodyFraming(head, "GET");
      ASSERT_FALSE(framing);
      EXPECT_EQ(framing.error().message(), c.error);
    }
  }
}

TEST(BodyFramingTest, RejectsBadContentLengths) {
  const std::vector<std::vector<HttpHeader>> cases = {
      {{"Content-Length", "5"}, {"Content-Length", "6"}},
      {{"Content-Length", "5, 6"}},
      {{"Content-Length", "abc"}},
      {{"Content-Length", ""}},
      {{"Content-Length", "-1"}},
      {{"Content-Length", "+5"}},
      {{"Content-Length", "0x10"}},
      {{"Content-Length", "1 2"}},
      {{"Content-Length", "5,,5"}},
      {{"Content-Length", "18446744073709551616"}},
  };
  for (const auto& entries : cases) {
    SCOPED_TRACE(entries.back().value);
    ResponseHead head;
    head.statusCode = 200;
    head.headers = headers(entries);
    auto framing = bodyFraming(head, "GET");
    ASSERT_FALSE(framing);
    EXPECT_TRUE(framing.error().message().starts_with("bad Content-Length")) << framing.error().message();
  }
}

// ---- chunked decoder ----

struct Decoded {
  std::string body;
  std::string rest;  // the input after the body, left for the next response
  bool done = false;
};

// Feeds `input` to a decoder `inStep` bytes at a time, taking the output
// through a buffer of `outSize` bytes, the way a transport reading a socket
// would: unconsumed input is offered again together with the next bytes.
Result<Decoded> decodeChunked(std::string_view input, size_t inStep, size_t outSize) {
  ChunkedDecoder decoder;
  Decoded out;
  std::string pending;
  std::vector<char> buffer(outSize);
  size_t next = 0;
  while (!decoder.done()) {
    size_t take = std::min(inStep, input.size() - next);
    pending.append(input.substr(next, take));
    next += take;
    auto step = decoder.decode(pending, buffer.data(), buffer.size());
    if (!step) return fail(step.error());
    if (step->consumed > pending.size() || step->produced > buffer.size()) return fail("decoder overran its buffers");
    pending.erase(0, step->consumed);
    out.body.append(buffer.data(), step->produced);
    if (take == 0 && step->consumed == 0 && step->produced == 0) break;  // starved
  }
  out.done = decoder.done();
  out.rest = pending + std::string(input.substr(next));
  return out;
}

struct Feeding {
  const char* name;
  size_t inStep, outSize;
};
const Feeding feedings[] = {
    {"whole", 1 << 20, 1 << 16},          {"byte by byte", 1, 1 << 16}, {"one-byte output", 1 << 20, 1},
    {"byte by byte into one byte", 1, 1}, {"odd sizes", 3, 2},
};

TEST(ChunkedDecoderTest, DecodesTheSameHoweverTheBytesArrive) {
  struct Case {
    std::string name, input, body;
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {"plain", "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n", "hello, world"},
      {"uppercase hex", "A\r\n0123456789\r\n1F\r\n" + std::string(31, 'y') + "\r\n0\r\n\r\n",
       "0123456789" + std::string(31, 'y')},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello"},
      {"extensions", "5;name=value\r\nhello\r\n3 ; a=\"b;c\"\r\nabc\r\n0;last\r\n\r\n", "helloabc"},
      {"trailers", "3\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n", "abc"},
      {"bare LF", "3\nabc\n0\n\n", "abc"},
      {"line ends in data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
      {"large chunk", "1388\r\n" + big + "\r\n0\r\n\r\n", big},
      {"empty body", "0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    for (const Feeding& f : feedings) {
      SCOPED_TRACE(c.name + ", " + f.name);
      // What follows the body belongs to the next response on the connection.
      auto decoded = decodeChunked(c.input + "HTTP/1.1 200 OK\r\n", f.inStep, f.outSize);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_TRUE(decoded->done);
      EXPECT_EQ(decoded->body, c.body);
      EXPECT_EQ(decoded->rest, "HTTP/1.1 200 OK\r\n");
    }
  }
}

TEST(ChunkedDecoderTest, RejectsMalformedBodiesHoweverTheBytesArrive) {
  struct Case {
    std::string name, input, error;
  };
  const Case cases[] = {
      {"not hex", "xyz\r\nabc\r\n0\r\n\r\n", "chunked encoding: malformed chunk size \"xyz\""},
      {"empty size", "\r\nabc\r\n0\r\n\r\n", "chunked encoding: malformed chunk size \"\""},
      {"negative size", "-3\r\nabc\r\n0\r\n\r\n", "chunked encoding: malformed chunk size \"-3\""},
      {"hex prefix", "0x3\r\nabc\r\n0\r\n\r\n", "chunked encoding: malformed chunk size \"0x3\""},
      {"two numbers", "3 4\r\nabc\r\n0\r\n\r\n", "chunked encoding: malformed chunk size \"3 4\""},
      {"size too large", "10000000000000000\r\n", "chunked encoding: malformed chunk size \"10000000000000000\""},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "chunked encoding: malformed chunk end"},
      {"no line end after data", "3\r\nabc4\r\ndefg\r\n0\r\n\r\n", "chunked encoding: malformed chunk end"},
  };
  for (const Case& c : cases) {
    for (const Feeding& f : feedings) {
      SCOPED_TRACE(c.name + ", " + f.name);
      auto decoded = decodeChunked(c.input, f.inStep, f.outSize);
      ASSERT_FALSE(decoded) << "body " << quote(decoded->body);
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

TEST(ChunkedDecoderTest, BoundsLinesHoweverTheBytesArrive) {
  const std::string limit(4096, 'a');
  struct Case {
    std::string name, input;
    bool ok;
  };
  const Case cases[] = {
      {"size line at the limit", "3;" + limit.substr(2) + "\r\nabc\r\n0\r\n\r\n", true},
      {"trailer at the limit", "0\r\n" + limit + "\r\n\r\n", true},
      {"size line over the limit", "3;" + limit + "\r\nabc\r\n0\r\n\r\n", false},
      {"trailer over the limit", "0\r\n" + limit + "a\r\n\r\n", false},
      {"endless line", "3\r\nabc\r\n0\r\n" + limit + limit, false},
  };
  for (const Case& c : cases) {
    for (const Feeding& f : feedings) {
      SCOPED_TRACE(c.name + ", " + f.name);
      auto decoded = decodeChunked(c.input, f.inStep, f.outSize);
      if (c.ok) {
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_TRUE(decoded->done);
      } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), "chunked encoding: line too long");
      }
    }
  }
}

TEST(ChunkedDecoderTest, IsDoneOnlyAfterTheLastEmptyLine) {
  ChunkedDecoder decoder;
  char buffer[16];
  const std::pair<std::string, size_t> steps[] = {
      {"3\r\nab", 2}, {"c\r\n", 1}, {"0\r\n", 0}, {"X-Trailer: 1\r\n", 0}, {"\r", 0},
  };
  for (const auto& [input, produced] : steps) {
    SCOPED_TRACE(quote(input));
    auto step = decoder.decode(input, buffer, sizeof buffer);
    ASSERT_TRUE(step) << step.error().message();
    EXPECT_EQ(step->consumed, input.size());
    EXPECT_EQ(step->produced, produced);
    EXPECT_FALSE(decoder.done());
  }
  auto step = decoder.decode("\nnext", buffer, sizeof buffer);
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(step->consumed, 1u);
  EXPECT_EQ(step->produced, 0u);
  EXPECT_TRUE(decoder.done());
}

}  // namespace
}  // namespace korvel
