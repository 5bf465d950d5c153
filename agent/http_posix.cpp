// The POSIX transport: libcurl's multi interface driven on the caller's
// thread. One multi handle and one easy handle form a session that is kept
// between exchanges, so the multi handle's connection cache keeps the
// control plane's connection alive from one heartbeat to the next. A stop
// request wakes curl_multi_poll at once through curl_multi_wakeup.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "http.h"
#include "platform.h"
#include "text.h"

namespace korvel {

namespace {

std::once_flag curlInitOnce;
CURLcode curlInitResult = CURLE_OK;

// One multi handle with one easy handle added to it for each exchange. The
// connection cache lives in the multi handle.
struct CurlSession {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  CurlSession() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~CurlSession() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;
};

// Keeps one idle session. An exchange takes it (or makes a fresh one when
// another exchange holds it) and gives it back when its body is released.
class SessionPool {
 public:
  std::unique_ptr<CurlSession> take() {
    std::lock_guard lock(mutex_);
    if (idle_) return std::move(idle_);
    return std::make_unique<CurlSession>();
  }
  void giveBack(std::unique_ptr<CurlSession> session) {
    std::lock_guard lock(mutex_);
    if (!idle_) idle_ = std::move(session);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<CurlSession> idle_;
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One exchange in progress: the request's curl state, the response head as
// it arrives and the body bytes received but not yet read.
class CurlExchange final : public HttpBody {
 public:
  CurlExchange(std::shared_ptr<SessionPool> pool, std::stop_token stop, Clock::time_point deadline)
      : pool_(std::move(pool)), session_(pool_->take()), stop_(std::move(stop)), deadline_(deadline) {}

  ~CurlExchange() override { finish(); }

  Result<TransportResponse> start(const TransportRequest& request, const std::string& caFile,
                                  const std::string& caDir);

  Result<size_t> read(char* buffer, size_t size) override {
    while (pending_ == body_.size()) {
      if (done_) {
        if (result_ != CURLE_OK) return fail(curlError(true));
        return size_t{0};
      }
      if (auto s = step(true); !s) return fail(s.error());
    }
    size_t n = std::min(size, body_.size() - pending_);
    std::memcpy(buffer, body_.data() + pending_, n);
    pending_ += n;
    if (pending_ == body_.size()) {
      body_.clear();
      pending_ = 0;
    }
    return n;
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    static_cast<CurlExchange*>(self)->header(std::string_view(data, size * count));
    return size * count;
  }
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    static_cast<CurlExchange*>(self)->body_.append(data, size * count);
    return size * count;
  }

  // Header lines of every response curl sees, interim ones (100 Continue)
  // included; each status line starts a new head.
  void header(std::string_view line) {
    if (headDone_) return;  // trailers
    if (line.starts_with("HTTP/")) {
      status_ = 0;
      reason_.clear();
      headers_ = {};
      std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
      rest = trimBlanks(rest);
      size_t blank = rest.find(' ');
      std::string_view code = rest.substr(0, blank);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
      if (blank != std::string_view::npos) reason_ = std::string(trimBlanks(rest.substr(blank + 1)));
      return;
    }
    std::string_view content = trimBlanks(line);
    if (content.empty()) {
      if (status_ >= 200) headDone_ = true;
      return;
    }
    size_t colon = content.find(':');
    if (colon == std::string_view::npos) return;
    headers_.add(trimBlanks(content.substr(0, colon)), std::string(trimBlanks(content.substr(colon + 1))));
  }

  Error curlError(bool inBody) const {
    if (result_ == CURLE_OPERATION_TIMEDOUT) return inBody ? bodyTimeoutError() : headerTimeoutError();
    std::string detail = errorBuffer_;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return Error(detail.empty() ? curl_easy_strerror(result_) : detail);
  }

  // Lets curl work once, waiting up to the deadline for the socket or a
  // stop request. Fails on cancellation and on the deadline.
  Status step(bool inBody) {
    if (stop_.stop_requested()) {
      abort();
      return fail(RunContext::cancelledError());
    }
    auto now = Clock::now();
    if (now >= deadline_) {
      abort();
      return fail(inBody ? bodyTimeoutError() : headerTimeoutError());
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(session_->multi, &running);
    if (mc != CURLM_OK) {
      abort();
      return fail(curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(session_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == session_->easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || (headDone_ && !inBody) || (inBody && pending_ < body_.size())) return {};
    int waitMs = 1000;
    if (deadline_ != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    }
    mc = curl_multi_poll(session_->multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      abort();
      return fail(curl_multi_strerror(mc));
    }
    return {};
  }

  // Ends a transfer cut short; curl then closes its connection instead of
  // keeping it.
  void abort() {
    if (added_) {
      curl_multi_remove_handle(session_->multi, session_->easy);
      added_ = false;
    }
    done_ = true;
    if (result_ == CURLE_OK) result_ = CURLE_ABORTED_BY_CALLBACK;
  }

  void finish() {
    wake_.reset();
    if (!session_) return;
    if (added_) {
      curl_multi_remove_handle(session_->multi, session_->easy);
      added_ = false;
    }
    curl_easy_setopt(session_->easy, CURLOPT_HTTPHEADER, nullptr);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
    headerList_ = nullptr;
    pool_->giveBack(std::move(session_));
  }

  std::shared_ptr<SessionPool> pool_;
  std::unique_ptr<CurlSession> session_;
  std::stop_token stop_;
  Clock::time_point deadline_;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
  curl_slist* headerList_ = nullptr;
  std::string requestBody_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool headDone_ = false;
  int status_ = 0;
  std::string reason_;
  HttpHeaders headers_;
  std::string body_;
  size_t pending_ = 0;
};

Result<TransportResponse> CurlExchange::start(const TransportRequest& request, const std::string& caFile,
                                              const std::string& caDir) {
  if (curlInitResult != CURLE_OK) return fail(std::string("libcurl: ") + curl_easy_strerror(curlInitResult));
  if (session_->multi == nullptr || session_->easy == nullptr) return fail("libcurl: out of memory");
  CURL* easy = session_->easy;
  curl_easy_reset(easy);

  std::string url = request.url.scheme + "://" + request.url.authority() + request.url.target();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // a stopped name lookup must not be waited for
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy turns off curl's own reading of the proxy variables:
  // the client has already decided.
  std::string proxy = request.proxy ? request.proxy->text() : std::string();
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
  if (deadline_ != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }

  // curl adds "Accept: */*", a form Content-Type for POST and "Expect:
  // 100-continue" for large bodies unless told not to; none of them is wanted.
  bool hasAccept = false, hasContentType = false;
  for (const HttpHeader& h : request.headers.entries) {
    std::string name = lowerAscii(h.name);
    if (name == "accept") hasAccept = true;
    if (name == "content-type") hasContentType = true;
    std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!hasAccept) headerList_ = curl_slist_append(headerList_, "Accept:");
  if (!hasContentType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  headerList_ = curl_slist_append(headerList_, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_);

  if (request.body) {
    requestBody_ = *request.body;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, requestBody_.data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

  if (CURLMcode mc = curl_multi_add_handle(session_->multi, easy); mc != CURLM_OK) {
    return fail(curl_multi_strerror(mc));
  }
  added_ = true;
  CURLM* multi = session_->multi;
  wake_.emplace(stop_, std::function<void()>([multi] { curl_multi_wakeup(multi); }));

  while (!headDone_) {
    if (done_) {
      if (result_ != CURLE_OK) return fail(curlError(false));
      if (status_ == 0) return fail("malformed HTTP response");
      break;  // a response that ended without the blank line; take what came
    }
    if (auto s = step(false); !s) return fail(s.error());
  }

  TransportResponse response;
  response.statusCode = status_;
  response.reason = reason_;
  response.headers = headers_;
  if (auto encoding = response.headers.get("Content-Encoding"); encoding && lowerAscii(*encoding) == "gzip") {
    response.headers.remove("Content-Encoding");
    response.headers.remove("Content-Length");
  }
  return response;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport()
      : pool_(std::make_shared<SessionPool>()),
        caFile_(getEnv("SSL_CERT_FILE").value_or("")),
        caDir_(getEnv("SSL_CERT_DIR").value_or("")) {
    std::call_once(curlInitOnce, [] { curlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<TransportResponse> exchange(const TransportRequest& request, std::stop_token stop) override {
    if (stop.stop_requested()) return fail(RunContext::cancelledError());
    auto exchange = std::make_unique<CurlExchange>(pool_, stop, request.deadline);
    auto response = exchange->start(request, caFile_, caDir_);
    if (!response) return response;
    response->body = std::move(exchange);
    return response;
  }

 private:
  std::shared_ptr<SessionPool> pool_;
  std::string caFile_;
  std::string caDir_;
};

}  // namespace

std::shared_ptr<HttpTransport> makePlatformTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace korvel
