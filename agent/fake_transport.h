#pragma once

// A scripted HTTP transport for tests of code that talks to the control
// plane: every exchange is recorded and answered by a handler, in the
// caller's thread, with no network involved.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http.h"

namespace korvel::testing_support {

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string reason;  // empty: the standard phrase
};

class StringBody final : public HttpBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buffer, size_t size) override {
    size_t n = std::min(size, data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t offset_ = 0;
};

class FakeTransport final : public HttpTransport {
 public:
  using Handler = std::function<Result<FakeAnswer>(const TransportRequest&, size_t index)>;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  Result<TransportResponse> exchange(const TransportRequest& request, std::stop_token stop) override {
    size_t index;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      index = requests_.size() - 1;
    }
    if (stop.stop_requested()) return fail(RunContext::cancelledError());
    auto answer = handler_(request, index);
    if (!answer) return fail(answer.error());
    TransportResponse response;
    response.statusCode = answer->status;
    response.reason = answer->reason.empty() ? std::string(standardReasonPhrase(answer->status)) : answer->reason;
    response.body = std::make_unique<StringBody>(answer->body);
    return response;
  }

  std::vector<TransportRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<TransportRequest> requests_;
};

}  // namespace korvel::testing_support
