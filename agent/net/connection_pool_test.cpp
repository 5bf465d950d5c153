// The keep-alive rules without sockets: a manual clock ages the idle
// connections and fake connections say whether the server closed them and
// record when the pool closes (destroys) them.

#include "net/connection_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A connection that stands for a socket: `open` is what the server left of
// it. Asking it whether it is open records its number in `asked`,
// destroying it records it in `closed`.
struct FakeConnection {
  FakeConnection(int id, std::set<int>* asked, std::set<int>* closed) : id(id), asked(asked), closed(closed) {}
  ~FakeConnection() { closed->insert(id); }
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  bool stillOpen() const {
    asked->insert(id);
    return open;
  }

  int id;
  std::set<int>* asked;
  std::set<int>* closed;
  bool open = true;
};

class ConnectionPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeConnection> connection(int id) { return std::make_unique<FakeConnection>(id, &asked_, &closed_); }
  // The number of what take() handed out, 0 for nothing.
  static int idOf(const std::unique_ptr<FakeConnection>& c) { return c ? c->id : 0; }

  Clock::time_point now_ = Clock::time_point() + 1000h;
  std::set<int> asked_;
  std::set<int> closed_;
  ConnectionPool<FakeConnection> pool_{[this] { return now_; }};
};

TEST_F(ConnectionPoolTest, AConnectionServesItsOwnDestinationOnceAtATime) {
  pool_.giveBack("http://a", connection(1));
  EXPECT_EQ(idOf(pool_.take("http://b")), 0);
  EXPECT_EQ(idOf(pool_.take("https://a")), 0);
  auto taken = pool_.take("http://a");
  EXPECT_EQ(idOf(taken), 1);
  EXPECT_EQ(idOf(pool_.take("http://a")), 0) << "a connection in use is not handed out twice";
  EXPECT_TRUE(closed_.empty());
}

TEST_F(ConnectionPoolTest, TheNewestIdleConnectionIsTakenFirst) {
  pool_.giveBack("k", connection(1));
  now_ += 1s;
  pool_.giveBack("k", connection(2));
  EXPECT_EQ(idOf(pool_.take("k")), 2);
  EXPECT_EQ(idOf(pool_.take("k")), 1);
}

// Servers and middleboxes drop idle connections after a minute or two: one
// idle for 90 seconds or more is closed instead of reused, without asking
// it whether it is open (which reads from a TLS connection).
TEST_F(ConnectionPoolTest, AConnectionIdleForNinetySecondsIsClosedNotReused) {
  struct Case {
    Clock::duration idle;
    bool reused;
  };
  const Case cases[] = {{0s, true}, {89s, true}, {90s - 1ns, true}, {90s, false}, {91s, false}, {3600s, false}};
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration<double>(c.idle).count());
    asked_.clear();
    closed_.clear();
    pool_.giveBack("k", connection(++id));
    now_ += c.idle;
    auto taken = pool_.take("k");
    EXPECT_EQ(idOf(taken), c.reused ? id : 0);
    EXPECT_EQ(closed_.contains(id), !c.reused);
    EXPECT_EQ(asked_.contains(id), c.reused);
    EXPECT_EQ(pool_.idleCount(), 0u);
  }
}

// One the server closed (or sent something unasked on) while it was idle
// is closed, and the next older one of the same destination is tried.
TEST_F(ConnectionPoolTest, AConnectionTheServerClosedIsDroppedForTheNextOne) {
  pool_.giveBack("k", connection(1));
  pool_.giveBack("other", connection(2));
  auto shut = connection(3);
  shut->open = false;
  pool_.giveBack("k", std::move(shut));
  auto taken = pool_.take("k");
  EXPECT_EQ(idOf(taken), 1);
  EXPECT_EQ(closed_, std::set<int>{3});
  EXPECT_EQ(pool_.idleCount(), 1u) << "the other destination's connection is kept";
  EXPECT_EQ(idOf(pool_.take("k")), 0);
}

// The time a connection is idle counts from its last return, not from its
// first.
TEST_F(ConnectionPoolTest, IdleTimeCountsFromTheLastReturn) {
  pool_.giveBack("k", connection(1));
  now_ += 60s;
  auto taken = pool_.take("k");
  ASSERT_EQ(idOf(taken), 1);
  pool_.giveBack("k", std::move(taken));
  now_ += 60s;
  EXPECT_EQ(idOf(pool_.take("k")), 1);
}

TEST_F(ConnectionPoolTest, AtMostFourIdleConnectionsAreKeptTheOldestClosedFirst) {
  for (int id = 1; id <= 4; ++id) pool_.giveBack(std::to_string(id), connection(id));
  EXPECT_EQ(pool_.idleCount(), 4u);
  EXPECT_TRUE(closed_.empty());
  pool_.giveBack("5", connection(5));
  EXPECT_EQ(pool_.idleCount(), 4u);
  EXPECT_EQ(closed_, std::set<int>{1});
  EXPECT_EQ(idOf(pool_.take("1")), 0);
  for (int id = 2; id <= 5; ++id) EXPECT_EQ(idOf(pool_.take(std::to_string(id))), id);
}

TEST_F(ConnectionPoolTest, LimitsAreThePoolsOwn) {
  ConnectionPool<FakeConnection> small([this] { return now_; }, ConnectionPoolLimits{10s, 1});
  small.giveBack("k", connection(1));
  small.giveBack("k", connection(2));
  EXPECT_EQ(closed_, std::set<int>{1});
  now_ += 10s;
  EXPECT_EQ(idOf(small.take("k")), 0);
  EXPECT_EQ(closed_, (std::set<int>{1, 2}));
}

// A request goes again on a fresh connection only when the kept connection
// it took turned out closed before one byte of it went out: once a byte
// went out the server may have acted on it (an enrollment). A deadline or a
// stop request would end a fresh attempt just the same.
TEST(ResendOnFreshConnection, OnlyAnUnsentRequestOnAKeptConnection) {
  struct Case {
    std::string name;
    bool reused;
    bool sentAny;
    Error error;
    bool resend;
  };
  const Case cases[] = {
      {"kept, nothing sent, reset", true, false, Error("write: connection reset by peer"), true},
      {"kept, nothing sent, broken pipe", true, false, Error("write: broken pipe"), true},
      {"kept, part sent", true, true, Error("write: connection reset by peer"), false},
      {"fresh, nothing sent", false, false, Error("write: connection reset by peer"), false},
      {"kept, time out", true, false, Error("i/o timeout", ErrorKind::timedOut), false},
      {"kept, stopped", true, false, Error("context canceled", ErrorKind::cancelled), false},
      {"kept, wrapped time out", true, false, Error::wrap("write: ", Error("i/o timeout", ErrorKind::timedOut)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mayResendOnFreshConnection(c.reused, c.sentAny, c.error), c.resend) << c.name;
  }
}

}  // namespace
}  // namespace korvel
