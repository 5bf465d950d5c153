#pragma once

// Test helpers for code that talks TCP: a peer on a loopback listener that
// serves one connection on a thread of its own, and a loopback port that
// nothing listens on. Only test programs include this header.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "net/net.h"

namespace korvel::testing {

// One accepted connection on a loopback listener, served by `serve` on a
// thread of its own; the destructor waits for it. A listener that could not
// be opened leaves error() saying why.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(TcpConnection&)> serve, std::string address = "127.0.0.1:0") {
    auto listener = listenTcp(address);
    if (!listener) {
      error_ = listener.error().message();
      return;
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this, serve = std::move(serve)] {
      auto accepted = listener_.accept(Clock::now() + std::chrono::seconds(10));
      if (accepted) serve(*accepted);
    });
  }
  ~LoopbackPeer() { join(); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return listener_.port(); }
  const std::string& error() const { return error_; }
  // Waits until the connection has been served (or none came in time).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  TcpListener listener_;
  std::thread thread_;
  std::string error_;
};

// A port on loopback that nothing listens on: one that was just free.
inline uint16_t closedLoopbackPort() {
  auto listener = listenTcp("127.0.0.1:0");
  return listener ? listener->port() : 1;
}

}  // namespace korvel::testing
