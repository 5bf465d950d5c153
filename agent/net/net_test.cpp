#include "net/net.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/loopback_testing.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;

TEST(HostPort, JoinsAndSplits) {
  struct Case {
    std::string host;
    int port;
    std::string address;
  };
  const Case cases[] = {
      {"localhost", 25565, "localhost:25565"},
      {"127.0.0.1", 1, "127.0.0.1:1"},
      {"::1", 65535, "[::1]:65535"},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
      {"", 0, ":0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.address);
    auto split = splitHostPort(c.address);
    ASSERT_TRUE(split.has_value()) << c.address << ": " << split.error().message();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
  for (const char* bad : {"localhost", "::1:80", "[::1]80", "[::1", "host:", "host:x", "host:65536", "host:-1"}) {
    EXPECT_FALSE(splitHostPort(bad).has_value()) << bad;
  }
}

TEST(DialTcp, ReportsARefusedConnection) {
  uint16_t port = testing::closedLoopbackPort();
  auto started = Clock::now();
  auto got = dialTcp("127.0.0.1:" + std::to_string(port), Clock::now() + 60s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_LT(Clock::now() - started, 30s) << "a refusal is final: no waiting for the deadline";
}

TEST(DialTcp, ReportsANameThatDoesNotResolveByTheDeadline) {
  // The margin allows for a loaded machine; a lookup that ignored the
  // deadline would take the resolver's own time-outs, 10 s and more.
  auto started = Clock::now();
  auto got = dialTcp("nosuch.invalid:25565", Clock::now() + 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("dial tcp: lookup nosuch.invalid: ")) << got.error().message();
  EXPECT_LT(Clock::now() - started, 6s);
  EXPECT_FALSE(dialTcp("a:b:c", Clock::now() + 1s).has_value());
}

TEST(DialTcp, GivesUpAtTheDeadlineWhenTheServerDoesNotAnswer) {
  // A listener that accepts nothing and has a full queue drops further
  // connection requests, so the next dial can only time out.
  auto listener = listenTcp("127.0.0.1:0", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  const std::string address = "127.0.0.1:" + std::to_string(listener->port());
  std::vector<TcpConnection> queued;
  for (int i = 0; i < 8; ++i) {
    auto filler = dialTcp(address, Clock::now() + 200ms);
    if (!filler) break;
    queued.push_back(std::move(*filler));
  }
  auto started = Clock::now();
  auto got = dialTcp(address, Clock::now() + 700ms);
  auto took = Clock::now() - started;
  if (got.has_value()) GTEST_SKIP() << "this system queues connections without limit";
  EXPECT_TRUE(got.error().is(ErrorKind::timedOut)) << got.error().message();
  EXPECT_EQ(got.error().message(), "dial tcp " + address + ": i/o timeout");
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 700ms + 5s) << "the margin allows for a loaded machine";
}

TEST(TcpConnection, ExchangesBytesAndSeesTheEndOfTheStream) {
  std::string received;
  LoopbackPeer peer([&](TcpConnection& server) {
    char buffer[16];
    server.setDeadline(Clock::now() + 5s);
    while (received.size() < 4) {
      auto got = server.read(buffer, sizeof buffer);
      if (!got || *got == 0) return;
      received.append(buffer, *got);
    }
    (void)server.write("pong");
  });
  ASSERT_TRUE(peer.error().empty()) << peer.error();
  auto client = dialTcp("127.0.0.1:" + std::to_string(peer.port()), Clock::now() + 3s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->remoteAddress(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_TRUE(client->localAddress().starts_with("127.0.0.1:")) << client->localAddress();

  client->setDeadline(Clock::now() + 5s);
  ASSERT_TRUE(client->write("ping").has_value());
  std::string answer;
  char buffer[2];
  for (;;) {
    auto got = client->read(buffer, sizeof buffer);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (*got == 0) break;
    answer.append(buffer, *got);
  }
  EXPECT_EQ(received, "ping");
  EXPECT_EQ(answer, "pong");
}

TEST(TcpConnection, ReadsAndWritesEndAtTheDeadline) {
  LoopbackPeer peer([](TcpConnection& server) {
    // Silent: waits for the client to hang up.
    char buffer[1];
    server.setDeadline(Clock::now() + 10s);
    (void)server.read(buffer, 1);
  });
  ASSERT_TRUE(peer.error().empty()) << peer.error();
  auto client = dialTcp("127.0.0.1:" + std::to_string(peer.port()), Clock::now() + 3s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  const std::string endpoints = client->localAddress() + "->" + client->remoteAddress();

  client->setDeadline(Clock::now() + 300ms);
  auto started = Clock::now();
  char buffer[8];
  auto got = client->read(buffer, sizeof buffer);
  auto took = Clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorKind::timedOut));
  EXPECT_EQ(got.error().message(), "read tcp " + endpoints + ": i/o timeout");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 300ms + 5s) << "the margin allows for a loaded machine";

  // A deadline in the past fails at once, for writes as well.
  auto wrote = client->write("late");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), "write tcp " + endpoints + ": i/o timeout");
  client->close();
}

TEST(TcpConnection, WritingToAPeerThatLeftFailsWithoutKillingTheProcess) {
  LoopbackPeer peer([](TcpConnection& server) { server.close(); });
  ASSERT_TRUE(peer.error().empty()) << peer.error();
  auto client = dialTcp("127.0.0.1:" + std::to_string(peer.port()), Clock::now() + 3s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  client->setDeadline(Clock::now() + 5s);
  char buffer[8];
  auto eof = client->read(buffer, sizeof buffer);
  ASSERT_TRUE(eof.has_value()) << eof.error().message();
  EXPECT_EQ(*eof, 0u);
  Status wrote;
  for (int i = 0; i < 50 && wrote; ++i) {
    wrote = client->write(std::string(4096, 'x'));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error().message().starts_with("write tcp ")) << wrote.error().message();
}

TEST(DialTcp, ReachesNames) {
  LoopbackPeer peer([](TcpConnection&) {}, "127.0.0.1:0");
  ASSERT_TRUE(peer.error().empty()) << peer.error();
  auto client = dialTcp("localhost:" + std::to_string(peer.port()), Clock::now() + 10s);
  EXPECT_TRUE(client.has_value()) << client.error().message();
}

TEST(DialTcp, ReachesIPv6Literals) {
  LoopbackPeer peer([](TcpConnection&) {}, "[::1]:0");
  if (!peer.error().empty()) GTEST_SKIP() << "no IPv6 loopback on this machine: " << peer.error();
  auto client = dialTcp("[::1]:" + std::to_string(peer.port()), Clock::now() + 10s);
  EXPECT_TRUE(client.has_value()) << client.error().message();
}

}  // namespace
}  // namespace korvel
