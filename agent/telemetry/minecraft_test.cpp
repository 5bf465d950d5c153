/*
 * Tests the status probe from its byte encoding up to whole exchanges with a server on loopback.
 * The first tests pin down the VarInt, string, request and JSON decoding, which the later ones
 * then use to build replies and expected errors. FakeStatusServer answers one connection from its
 * own thread with a prepared reply, then hangs up or stays silent, while the probe runs on the
 * test's thread. Its error must be looked at before its port is used, and its request is read
 * after the probe has returned.
 */
#include "telemetry/minecraft.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "base/json_reader.h"
#include "net/net.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Takes ints so that values above 0x7F can be listed without casts, and keeps zero bytes, at which
// a plain string literal would end.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string hex(std::string_view data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char: a negative char would give a negative index into digits. 0xC8 becomes
  // "C8".
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(VarInt, WritesSevenBitGroupsLowestFirst) {
  struct Case {
    int32_t value;
    std::string want;
  };
  // The values sit where the encoding changes: 127 is the last to fit one byte and 2097151, 21
  // one-bits, the last to fit three. After four groups of seven, 28 bits are done, so the fifth
  // byte holds what is left: three bits for INT32_MAX (07), four for -1 (0F), the top bit alone
  // for INT32_MIN (08).
  const Case cases[] = {
      {0, bytes({0x00})},
      {1, bytes({0x01})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {255, bytes({0xFF, 0x01})},
      {25565, bytes({0xDD, 0xC7, 0x01})},
      {2097151, bytes({0xFF, 0xFF, 0x7F})},
      {INT32_MAX, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
      {-1, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {INT32_MIN, bytes({0x80, 0x80, 0x80, 0x80, 0x08})},
  };
  for (const Case& c : cases) {
    std::string out = "x";  // appends to what is there
    appendVarInt(out, c.value);
    EXPECT_EQ(hex(out), hex("x" + c.want)) << c.value;

    size_t at = 0;
    auto read = readVarInt([&]() -> Result<uint8_t> {
      // Turns a read past the end into an error, so a reader that takes too many bytes fails the
      // test cleanly instead of indexing beyond the string.
      if (at >= c.want.size()) return fail("EOF");
      return static_cast<uint8_t>(c.want[at++]);
    });
    ASSERT_TRUE(read.has_value()) << c.value;
    EXPECT_EQ(*read, c.value);
    EXPECT_EQ(at, c.want.size()) << "reads exactly the VarInt's bytes";
  }
}

TEST(VarInt, ReadingStopsAtFiveBytesAndPassesOnReadErrors) {
  struct Case {
    std::string input;
    std::optional<int32_t> want;
    const char* wantError;
    size_t consumed;
  };
  // In the first row the fifth byte offers seven bits, but a shift by 28 leaves room for four,
  // which gives 0xFFFFFFFF, or -1. In the second the fifth byte still announces another, so
  // reading stops there and the sixth byte stays unread.
  const Case cases[] = {
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), -1, nullptr, 5},  // bits beyond 32 are dropped
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), {}, "Minecraft VarInt is too large", 5},
      {bytes({0x80, 0x00}), 0, nullptr, 2},  // a long zero
      {bytes({0x80}), {}, "EOF", 1},
      {"", {}, "EOF", 0},
  };
  for (const Case& c : cases) {
    size_t at = 0;
    auto read = readVarInt([&]() -> Result<uint8_t> {
      if (at >= c.input.size()) return fail("EOF");
      return static_cast<uint8_t>(c.input[at++]);
    });
    if (c.want) {
      ASSERT_TRUE(read.has_value()) << hex(c.input);
      EXPECT_EQ(*read, *c.want);
    } else {
      ASSERT_FALSE(read.has_value()) << hex(c.input);
      EXPECT_EQ(read.error().message(), c.wantError);
    }
    // The count matters as much as the value: in the probe, one byte too many or too few would
    // shift what is read next.
    EXPECT_EQ(at, c.consumed) << hex(c.input);
  }
}

TEST(MinecraftString, IsLengthInBytesThenTheBytes) {
  std::string out;
  appendMinecraftString(out, "");
  appendMinecraftString(out, "h\xC3\xA9");  // "hé": three bytes
  EXPECT_EQ(hex(out), "00 03 68 C3 A9");
  std::string longText(200, 'a');
  out.clear();
  appendMinecraftString(out, longText);
  // 200 is 0xC8: its low seven bits are 0x48, which becomes C8 with the continuation bit, and the
  // remaining bit gives 01. Two length bytes and 200 letters make 202.
  EXPECT_EQ(out.substr(0, 2), bytes({0xC8, 0x01}));
  EXPECT_EQ(out.size(), 202u);
}

TEST(StatusRequest, MatchesTheWorkedExample) {
  std::string request = minecraftStatusRequest("localhost", 25565);
  // The leading 13 is 19 in decimal: 1 byte of packet id, 5 of protocol version, 1 of host length,
  // 9 of host, 2 of port and 1 of next state. With the length byte itself and the two bytes of the
  // status request that makes 22.
  EXPECT_EQ(hex(request), "13 00 FF FF FF FF 0F 09 6C 6F 63 61 6C 68 6F 73 74 63 DD 01 01 00");
  EXPECT_EQ(request.size(), 22u);
  // The shorter host gives 13 bytes, 0D, and port 1 shows that the high byte is written even when
  // it is zero.
  EXPECT_EQ(hex(minecraftStatusRequest("::1", 1)), "0D 00 FF FF FF FF 0F 03 3A 3A 31 00 01 01 01 00");
}

TEST(StatusDocument, DecodesOnlyWhatIsReadAndFailsOnWrongTypes) {
  auto full = decodeMinecraftStatus(
      R"({"version":{"name":"Paper 1.21.1","protocol":767},"description":{"text":"hi"},)"
      R"("players":{"max":20,"online":3,"sample":[{"name":" Alex ","id":"x"},{"name":""},{"name":"   "},)"
      R"({"name":"Steve"},null,{}]},"favicon":"data:..."})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->version, "Paper 1.21.1");
  EXPECT_EQ(full->playersOnline, 3);
  EXPECT_EQ(full->playersMax, 20);
  // Of six sample entries two remain: the empty and the blank name, the null and the entry without
  // a name are all dropped, and " Alex " is trimmed.
  EXPECT_EQ(full->playerNames, (std::vector<std::string>{"Alex", "Steve"}));

  struct Case {
    const char* document;
    bool ok;
    int64_t online;
    const char* version;
  };
  // A number too large for a double is accepted in a member that is ignored, while
  // 9223372036854775808, one more than an int64_t can hold, fails in one that is read. The last
  // rows fail as a whole, even where the object before the extra text is complete.
  const Case cases[] = {
      {R"({"version":{"name":"1.8"}})", true, 0, "1.8"},                     // no "players"
      {R"({"VERSION":{"Name":"x"},"Players":{"ONLINE":7}})", true, 7, "x"},  // any letter case
      {R"({"players":null,"version":null})", true, 0, ""},
      {R"({"players":{"online":null,"sample":null}})", true, 0, ""},
      {R"( {"players":{"online":2}} )", true, 2, ""},  // blanks around
      {R"({"players":{"online":"5"}})", false, 0, ""},
      {R"({"players":{"online":1.5}})", false, 0, ""},
      {R"({"players":{"online":1e30}})", false, 0, ""},
      {R"({"version":{"name":"1.8"},"x":1e400,"y":[-1e999]})", true, 0, "1.8"},  // ignored, whatever the value
      {R"({"players":{"online":9223372036854775808}})", false, 0, ""},
      {R"({"players":{"sample":{"name":"Alex"}}})", false, 0, ""},
      {R"({"players":{"sample":[{"name":5}]}})", false, 0, ""},
      {R"({"version":"1.21"})", false, 0, ""},
      {R"({"players":[]})", false, 0, ""},
      {R"({"players":{}} x)", false, 0, ""},  // text after the object
      {R"({"players":{}}{})", false, 0, ""},
      {R"({"players":)", false, 0, ""},
      {"not json", false, 0, ""},
      {"[]", false, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = decodeMinecraftStatus(c.document);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.document << ": " << got.error().message();
      EXPECT_EQ(got->playersOnline, c.online) << c.document;
      EXPECT_EQ(got->version, c.version) << c.document;
    } else {
      ASSERT_FALSE(got.has_value()) << c.document;
      // The wording belongs to the JSON reader, so the test asks only that there is some.
      EXPECT_FALSE(got.error().message().empty());
    }
  }
}

TEST(StatusDocument, NumberErrorsQuoteAShortPrefix) {
  // The error becomes the heartbeat's Minecraft error and check message.
  const std::string digits(5000, '9');
  // Both an integer and a number with an exponent are tried, each far longer than the message may
  // be.
  for (const std::string& document :
       {R"({"players":{"online":)" + digits + "}}", R"({"players":{"online":)" + digits + "e9}}"}) {
    auto got = decodeMinecraftStatus(document);
    ASSERT_FALSE(got.has_value());
    EXPECT_LT(got.error().message().size(), 100u) << got.error().message();
    // The first 32 digits followed by dots must appear, so the message still shows which number
    // was wrong.
    EXPECT_NE(got.error().message().find(digits.substr(0, 32) + "..."), std::string::npos) << got.error().message();
  }
}

// A status server on loopback that accepts one connection, reads the
// request, answers with `reply` and then either hangs up or (with `linger`)
// keeps the connection open until the client hangs up.
class FakeStatusServer {
 public:
  explicit FakeStatusServer(std::string reply, bool linger = false, std::string listenOn = "127.0.0.1:0")
      : reply_(std::move(reply)), linger_(linger) {
    // Listening starts before the constructor returns, so a client can connect even if the thread
    // has not reached accept yet. A constructor has no result to return, so a failure is kept in
    // error_ and no thread is started.
    auto listener = listenTcp(listenOn);
    if (!listener) {
      error_ = listener.error().message();
      return;
    }
    listener_ = std::move(*listener);
    // Started in the body, when the members declared after thread_ have been constructed too;
    // serve() uses request_.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStatusServer() {
    // Destroying a thread that is still joinable would end the program. The wait is bounded, as
    // serve() puts a limit on accept and on the connection.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  const std::string& error() const { return error_; }
  // What the client sent; valid once the probe has returned.
  std::string request() {
    // Joining makes what the thread wrote to request_ visible here, so no lock is needed. Later
    // calls find nothing to join and return the same bytes.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    // The limit lets the join finish even when no client connects.
    auto accepted = listener_.accept(Clock::now() + 10s);
    if (!accepted) return;
    TcpConnection& connection = *accepted;
    connection.setDeadline(Clock::now() + 10s);
    // The request is a length-prefixed handshake and then the two bytes of
    // the status request.
    char buffer[4096];
    // Tells whether the whole request has arrived, however it was split up. After the length is
    // read, `at` is the size of the prefix: for localhost 1 + 19 + 2, or 22 bytes, are needed. A
    // prefix that is itself incomplete counts as not yet complete.
    auto complete = [&] {
      size_t at = 0;
      auto length = readVarInt([&]() -> Result<uint8_t> {
        if (at >= request_.size()) return fail("short");
        return static_cast<uint8_t>(request_[at++]);
      });
      return length && request_.size() >= at + static_cast<size_t>(*length) + 2;
    };
    // The request is read to its end before anything is sent, since closing a socket with unread
    // input can reset the connection and cost the client the reply.
    while (!complete()) {
      auto got = connection.read(buffer, sizeof buffer);
      if (!got || *got == 0) return;
      request_.append(buffer, *got);
    }
    if (!reply_.empty() && !connection.write(reply_)) return;
    // Returns when the client hangs up, or at the connection's 10 s deadline. The result does not
    // matter, only the wait.
    if (linger_) (void)connection.read(buffer, sizeof buffer);
  }

  std::string reply_;
  bool linger_;
  TcpListener listener_;
  std::thread thread_;
  // Written by the server thread and read by the test only after the join.
  std::string request_;
  std::string error_;
};

// A status response: packet length, packet id, document length, document.
std::string response(std::string_view document, int32_t packetId = 0) {
  std::string body;
  appendVarInt(body, packetId);
  appendMinecraftString(body, document);
  std::string out;
  // The length covers the packet id, the document's length and the document: "{}" makes the body
  // 00 02 7B 7D, sent after an 04.
  appendVarInt(out, static_cast<int32_t>(body.size()));
  return out + body;
}

// A response with the given header values and document bytes, consistent
// or not.
std::string rawResponse(int32_t packetLength, int32_t packetId, int32_t documentLength, std::string_view document) {
  std::string out;
  appendVarInt(out, packetLength);
  appendVarInt(out, packetId);
  appendVarInt(out, documentLength);
  out += document;
  return out;
}

MinecraftConfiguration at(uint16_t port, std::string host = "127.0.0.1") {
  // The enabled flag makes no difference to the probe, which leaves that decision to its caller.
  return MinecraftConfiguration{true, std::move(host), port};
}

TEST(CollectMinecraft, ReportsAServerThatAnswers) {
  const std::string document =
      R"({"version":{"name":"Paper 1.21.1","protocol":767},"players":{"max":20,"online":2,)"
      R"("sample":[{"name":" Alex ","id":"1"},{"name":""},{"name":"   "},{"name":"Steve"}]},"description":"x"})";
  FakeStatusServer server(response(document) + "trailing bytes are not read");
  ASSERT_TRUE(server.error().empty()) << server.error();
  auto started = Clock::now();
  MinecraftMetrics got = collectMinecraft(at(server.port()));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  EXPECT_TRUE(got.online) << got.error;
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.version, "Paper 1.21.1");
  EXPECT_EQ(got.playersOnline, 2);
  EXPECT_EQ(got.playersMax, 20);
  EXPECT_EQ(got.playerNames, (std::vector<std::string>{"Alex", "Steve"}));
  EXPECT_GE(got.latencyMs, 0);
  // The probe's own interval lies inside the one measured here and both are rounded down, so it
  // cannot come out larger.
  EXPECT_LE(got.latencyMs, took);
  EXPECT_EQ(server.request(), minecraftStatusRequest("127.0.0.1", server.port()));
}

TEST(CollectMinecraft, ReportsEveryFailureWithItsMessage) {
  std::string big = R"({"version":{"name":"big"},"pad":")";
  // The 2 leaves room for the closing quote and brace, which bring the document to exactly 1 MiB,
  // the largest accepted.
  big += std::string((1 << 20) - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), 1u << 20);
  // The rows that fail in decoding carry the JSON reader's own words.
  auto jsonError = [](std::string_view document) {
    auto decoded = decodeMinecraftStatus(document);
    return decoded ? std::string("(decodes)") : decoded.error().message();
  };
  const std::string wrongType = R"({"players":{"online":"5"}})";
  const std::string invalid = R"({"players":)";
  const std::string trailing = R"({"players":{}} {})";

  struct Case {
    const char* what;
    std::string reply;
    std::string wantError;  // empty: the probe succeeds
  };
  // The rows follow the order in which the probe reads, and the message shows how far it got. A
  // hang-up inside the header carries that step's message, while one inside the document passes on
  // the reader's error: with 20 of 50 bytes sent it is "unexpected EOF", with none "EOF".
  const Case cases[] = {
      {"packet id 1", response("{}", 1), "unexpected Minecraft status packet"},
      {"document length 0", rawResponse(2, 0, 0, ""), "invalid Minecraft status document"},
      {"document length 1,048,577", rawResponse(100, 0, (1 << 20) + 1, "{}"), "invalid Minecraft status document"},
      {"negative document length", rawResponse(100, 0, -1, "{}"), "invalid Minecraft status document"},
      {"document length 1,048,576", rawResponse(1 << 20, 0, 1 << 20, big), ""},
      {"packet length 0", rawResponse(0, 0, 2, "{}"), "invalid Minecraft status response"},
      {"packet length 1,048,577", rawResponse((1 << 20) + 1, 0, 2, "{}"), "invalid Minecraft status response"},
      {"negative packet length", rawResponse(-1, 0, 2, "{}"), "invalid Minecraft status response"},
      {"packet length longer than five bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "invalid Minecraft status response"},
      {"hangs up before answering", "", "invalid Minecraft status response"},
      {"hangs up after the packet length", bytes({0x05}), "unexpected Minecraft status packet"},
      {"hangs up after the packet id", bytes({0x05, 0x00}), "invalid Minecraft status document"},
      {"document cut short", rawResponse(60, 0, 50, R"({"players":{"online")"), "unexpected EOF"},
      {"no document at all", rawResponse(60, 0, 50, ""), "EOF"},
      {"wrong type", response(wrongType), jsonError(wrongType)},
      {"invalid JSON", response(invalid), jsonError(invalid)},
      {"text after the document", response(trailing), jsonError(trailing)},
      {"no players", response(R"({"version":{"name":"1.8"}})"), ""},
  };
  for (const Case& c : cases) {
    // A new server for each row, as it accepts a single connection.
    FakeStatusServer server(c.reply);
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto started = Clock::now();
    MinecraftMetrics got = collectMinecraft(at(server.port()));
    // Ended by the hang-up, not by the exchange's limit; the slack below
    // that limit is for a loaded machine.
    EXPECT_LT(Clock::now() - started, minecraftExchangeTimeout) << c.what << ": a hang-up ends the probe at once";
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.online) << c.what << ": " << got.error;
      EXPECT_EQ(got.error, "") << c.what;
      continue;
    }
    MinecraftMetrics want;
    want.error = c.wantError;
    // Comparing whole records also proves that the other fields, latency included, stay at zero
    // after a failure.
    EXPECT_EQ(got, want) << c.what << ": " << got.error;
  }
}

TEST(CollectMinecraft, ASilentOrStallingServerEndsTheProbeAtTheDeadline) {
  struct Case {
    const char* what;
    std::string reply;
    std::string wantPrefix;
    std::string wantSuffix;
  };
  // The silent server runs out the deadline while the packet length is being read, where the
  // time-out is reported as an invalid response. The other one stalls after 10 of 50 document
  // bytes, where the read error comes through. Its text is matched at both ends because the port
  // in between varies.
  const Case cases[] = {
      {"silent", "", "invalid Minecraft status response", ""},
      {"stalls in the document", rawResponse(60, 0, 50, R"({"players")"), "read tcp 127.0.0.1:", ": i/o timeout"},
  };
  for (const Case& c : cases) {
    FakeStatusServer server(c.reply, /*linger=*/true);
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto started = Clock::now();
    MinecraftMetrics got = collectMinecraft(at(server.port()));
    auto took = Clock::now() - started;
    EXPECT_FALSE(got.online) << c.what;
    EXPECT_TRUE(got.error.starts_with(c.wantPrefix)) << c.what << ": " << got.error;
    EXPECT_TRUE(got.error.ends_with(c.wantSuffix)) << c.what << ": " << got.error;
    // The clock starts before the dial and the deadline after it, so a full 3 s should pass; the
    // 50 ms allow for a timer that fires slightly early.
    EXPECT_GE(took, minecraftExchangeTimeout - 50ms) << c.what;
    // The probe's own limit plus slack for a loaded machine; a read that
    // ignored the deadline would wait for the server's 10 s linger.
    EXPECT_LT(took, minecraftProbeLimit + 4s) << c.what;
  }
}

TEST(CollectMinecraft, ReportsAConnectionThatIsRefused) {
  uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block, which
    // leaves a port number where a connection should be refused.
    auto listener = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    port = listener->port();
  }
  MinecraftMetrics got = collectMinecraft(at(port));
  MinecraftMetrics want;
  want.error = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  EXPECT_EQ(got, want);

  Check check = minecraftCheck(at(port), got);
  EXPECT_EQ(check, (Check{"minecraft", "127.0.0.1:" + std::to_string(port), false, 0, want.error}));
}

TEST(CollectMinecraft, DefaultsTheHostAndPortButNamesTheCheckAsConfigured) {
  // Port 0 means the game's own port, on which a test cannot count on
  // listening; what the probe announces shows which port it used.
  FakeStatusServer server(response(R"({"players":{"online":1}})"), false, "127.0.0.1:25565");
  if (!server.error().empty()) GTEST_SKIP() << "port 25565 is taken: " << server.error();
  MinecraftConfiguration configured{true, "  ", 0};
  MinecraftMetrics got = collectMinecraft(configured);
  EXPECT_TRUE(got.online) << got.error;
  // The announced host and port show the defaults in use, although the configuration held blanks
  // and 0.
  EXPECT_EQ(server.request(), minecraftStatusRequest("localhost", 25565));

  Check check = minecraftCheck(configured, got);
  EXPECT_EQ(check.kind, "minecraft");
  // The two blanks and the 0 are kept as configured, neither trimmed nor replaced.
  EXPECT_EQ(check.name, "  :0");
  EXPECT_TRUE(check.healthy);
  EXPECT_EQ(check.latencyMs, got.latencyMs);
  EXPECT_EQ(check.message, "");
}

TEST(CollectMinecraft, PortsOutsideTheRangeMeanTheGamesPort) {
  // Nothing listens on loopback's 25565 in these runs (or the probe meets
  // whatever does): either way the error names the port used.
  {
    auto probe = listenTcp("127.0.0.1:25565");
    if (!probe) GTEST_SKIP() << "port 25565 is taken";
  }
  // Narrowed to 16 bits without a check, -1 would become 65535 and the other values 0, so the port
  // in the message shows that the range was tested first.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    MinecraftMetrics got = collectMinecraft(MinecraftConfiguration{true, "127.0.0.1", port});
    EXPECT_EQ(got.error, "dial tcp 127.0.0.1:25565: connect: connection refused") << port;
  }
  // The two ends of the valid range must be used as given. Just the start of the message is
  // compared, as the reason for the failure is not what is tested.
  for (int64_t port : {int64_t{1}, int64_t{65535}}) {
    MinecraftMetrics got = collectMinecraft(MinecraftConfiguration{true, "127.0.0.1", port});
    EXPECT_TRUE(got.error.starts_with("dial tcp 127.0.0.1:" + std::to_string(port) + ": ")) << got.error;
  }
}

TEST(CollectMinecraft, BracketsAnIPv6HostOnlyInTheDialAddress) {
  FakeStatusServer server(response(R"({"version":{"name":"v6"}})"), false, "[::1]:0");
  if (!server.error().empty()) GTEST_SKIP() << "no IPv6 loopback: " << server.error();
  MinecraftMetrics got = collectMinecraft(at(server.port(), "::1"));
  EXPECT_TRUE(got.online) << got.error;
  EXPECT_EQ(got.version, "v6");
  // The handshake carries the bare address; the brackets belong to the dial address, where they
  // separate the host's colons from the port.
  EXPECT_EQ(server.request(), minecraftStatusRequest("::1", server.port()));

  uint16_t closed = 0;
  {
    auto listener = listenTcp("[::1]:0");
    ASSERT_TRUE(listener.has_value());
    closed = listener->port();
  }
  // The blanks around the host are trimmed before the address is put together, so they do not show
  // up inside the brackets.
  EXPECT_EQ(collectMinecraft(at(closed, " ::1 ")).error,
            "dial tcp [::1]:" + std::to_string(closed) + ": connect: connection refused");
}

}  // namespace
}  // namespace korvel
