#pragma once

// Test helpers for code that makes HTTP requests: a scripted transport that
// answers from a queue and records what it was asked, the addresses of the
// loopback test servers (tools/http_test_server.py) that ctest starts for
// the tests that need them, and a reader of a response's whole body. Only test programs include this header.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"
#include "net/http.h"
#include "net/http_client.h"

namespace korvel::testing {

// Answers each exchange with the next scripted answer (or 404 when none is
// left), or from a handler that sees each request and its number (from 0),
// and records every request. Thread-safe; a handler runs unlocked, so it
// may look at requests() or cancel the run it serves.
class FakeTransport final : public HttpTransport {
 public:
  struct Answer {
    int status = 200;
    std::string reason;  // empty: none sent
    HttpHeaders headers;
    std::string body;
    std::optional<Error> error;  // the exchange fails with this instead
    // When set, makes the body instead of `body`, with the exchange's stop
    // token: a body made as it is read (one too large to hold, one that
    // stalls until cancelled or fails half-way).
    std::function<std::unique_ptr<HttpBody>(std::stop_token)> stream;
  };
  using Handler = std::function<Answer(const TransportRequest&, size_t index)>;

  FakeTransport() = default;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  void enqueue(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // An answer with just a status and a body.
  static Answer answer(int status, std::string body = {}) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }

  void enqueue(int status, std::string body = {}) { enqueue(answer(status, std::move(body))); }

  std::vector<TransportRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Forgets the requests recorded so far.
  void clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // How many read() calls the bodies handed out have seen.
  int bodyReads() const {
    std::lock_guard lock(mutex_);
    return bodyReads_;
  }

  Result<TransportResponse> exchange(const TransportRequest& request, std::stop_token stop) override {
    if (stop.stop_requested()) return fail(RunContext::cancelledError());
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!handler_ && answers_.empty()) {
        answer.status = 404;
      } else if (!handler_) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (handler_) answer = handler_(request, requests().size() - 1);
    if (answer.error) return fail(*answer.error);
    TransportResponse response;
    response.statusCode = answer.status;
    response.reason = answer.reason;
    response.headers = answer.headers;
    if (answer.stream) {
      response.body = answer.stream(std::move(stop));
    } else {
      response.body = std::make_unique<Body>(this, std::move(answer.body));
    }
    return response;
  }

 private:
  class Body final : public HttpBody {
   public:
    Body(FakeTransport* owner, std::string data) : owner_(owner), data_(std::move(data)) {}
    Result<size_t> read(char* buffer, size_t size) override {
      {
        std::lock_guard lock(owner_->mutex_);
        ++owner_->bodyReads_;
      }
      size_t n = std::min(size, data_.size() - offset_);
      std::memcpy(buffer, data_.data() + offset_, n);
      offset_ += n;
      return n;
    }

   private:
    FakeTransport* owner_;
    std::string data_;
    size_t offset_ = 0;
  };

  Handler handler_;
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<TransportRequest> requests_;
  int bodyReads_ = 0;
};

// The loopback test servers: "http" (plain), "https" (certificate from the
// test CA, for localhost, 127.0.0.1, ::1 and *.korvel.test), "untrusted"
// (a certificate nobody trusts), "address" (from the test CA, for 127.0.0.1
// only) and "other" (from the test CA, for elsewhere.invalid, 127.0.0.2 and
// ::2), all on 127.0.0.1; on ::1, when the machine has IPv6 loopback, "https6"
// (from the test CA, for ::1 only) and "other6" (the certificate of "other"). Their
// ports come from the file "ports" in the folder named by
// KORVEL_HTTP_TEST_DIR, which the ctest fixture sets.
struct TestServers {
  std::map<std::string, int> ports;

  // Nothing when the servers are not running; `why` says what is missing.
  static std::optional<TestServers> find(std::string* why) {
    auto dir = getEnv("KORVEL_HTTP_TEST_DIR");
    if (!dir || dir->empty()) {
      *why = "KORVEL_HTTP_TEST_DIR is not set: run this test through ctest, which starts the test servers";
      return std::nullopt;
    }
    std::ifstream in(*dir + "/ports");
    if (!in) {
      *why = "cannot read " + *dir + "/ports: the test servers are not running";
      return std::nullopt;
    }
    TestServers servers;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      servers.ports[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    return servers;
  }

  int port(const std::string& name) const { return ports.at(name); }
  bool has(const std::string& name) const { return ports.contains(name); }

  // "https://<host>:<port of the listener>" + path; an IPv6 host goes in
  // brackets as written.
  std::string httpsVia(const std::string& listener, std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(port(listener)) + std::string(path);
  }

  // "http://127.0.0.1:<port>" + path on the plain server.
  std::string http(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port("http")) + std::string(path);
  }
  std::string https(std::string_view path, std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(port("https")) + std::string(path);
  }
  std::string untrusted(std::string_view path) const {
    return "https://localhost:" + std::to_string(port("untrusted")) + std::string(path);
  }
};

// A fixture for tests that talk to the running test servers; it fails the
// test when they cannot be found.
class WithTestServers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto found = TestServers::find(&why);
    if (!found) GTEST_FAIL() << why;
    servers_ = *found;
  }

  TestServers servers_;
};

// Reads `response`'s body to its end.
inline Result<std::string> readToEnd(HttpResponse& response) {
  std::string body;
  char buffer[4096];
  for (;;) {
    auto n = response.read(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return body;
    body.append(buffer, *n);
  }
}

}  // namespace korvel::testing
