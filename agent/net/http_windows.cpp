// The Windows transport: WinHTTP in asynchronous mode. The calling thread
// starts each step (send, receive the head, read) and waits for its
// completion callback, the deadline or a stop request, whichever comes
// first; on the latter two it closes the request handle itself, so a handle
// is only ever closed by the thread that owns the exchange. One session is
// kept for the transport's life: WinHTTP pools its connections, so
// consecutive requests to one server share one kept-alive connection.
//
// gzip is asked for here and inflated by gzip_body rather than by WinHTTP's
// decompression option, which older Windows releases and Wine lack.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/unicode_windows.h"
#include "net/credentials.h"
#include "net/gzip_body.h"
#include "net/http.h"
#include "net/http_wire.h"
#include "net/proxy_tunnel.h"
#include "net/winhttp_options_windows.h"

namespace korvel {

namespace {

// WinHTTP's own errors, worded for log lines; the system's message table
// often lacks them.
std::string winhttpErrorText(DWORD code, DWORD secureFlags) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "the connection to the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's response could not be parsed";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL's scheme is not supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: {
      std::string text = "TLS: ";
      if (code == ERROR_WINHTTP_SECURE_INVALID_CA || (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)) {
        text += "certificate signed by an unknown authority";
      } else if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
                 (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)) {
        text += "certificate is not valid for this host name";
      } else if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
                 (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)) {
        text += "certificate has expired or is not yet valid";
      } else if (code == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
                 (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)) {
        text += "certificate has been revoked";
      } else if (code == ERROR_WINHTTP_SECURE_INVALID_CERT ||
                 (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)) {
        text += "certificate is invalid";
      } else {
        text += "secure channel failure";
      }
      return text;
    }
    default: {
      std::string text = windowsErrorText(code);
      return text;
    }
  }
}

// A proxy that refused to open the tunnel: worded as the POSIX transport
// words it, so an operator looks at the proxy's credentials, not at TLS.
Error proxyRefusalError() { return Error("proxyconnect tcp: " + statusText(HTTP_STATUS_PROXY_AUTH_REQ, "")); }

Error winhttpError(std::string_view operation, DWORD code, DWORD secureFlags = 0) {
  return Error(std::string(operation) + ": " + winhttpErrorText(code, secureFlags) + " (error " + std::to_string(code) +
               ")");
}

// What the completion callback reports to the waiting thread. Shared between
// the exchange and WinHTTP's callback, which holds its own reference until
// the request handle is closed for good (WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING).
struct Completion {
  std::mutex mutex;
  std::condition_variable_any wake;
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
  DWORD secureFlags = 0;
  // Buffers WinHTTP may still use after the exchange has given up on it.
  std::string requestBody;
  std::vector<char> readBuffer = std::vector<char>(64 * 1024);

  void complete(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mutex);
      done = true;
      error = err;
      bytes = n;
    }
    wake.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* holder = reinterpret_cast<std::shared_ptr<Completion>*>(context);
  if (holder == nullptr) return;
  Completion& c = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: c.complete(0, 0); break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: c.complete(0, length); break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: c.complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      c.complete(result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) {
        std::lock_guard lock(c.mutex);
        c.secureFlags = *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: delete holder; break;
    default: break;
  }
}

class WinHttpExchange final : public HttpBody {
 public:
  WinHttpExchange(std::shared_ptr<void> session, std::stop_token stop, Clock::time_point deadline)
      : session_(std::move(session)), stop_(std::move(stop)), deadline_(deadline) {}

  ~WinHttpExchange() override { closeRequest(); }

  // Sends the request and waits for the response head.
  Result<TransportResponse> start(const TransportRequest& request);

  // True when the exchange through a tunnel failed while the tunnel or the
  // TLS handshake in it was set up, with no certificate problem reported:
  // what a WinHTTP that does not show a proxy's refusal reports instead.
  bool failedSettingUpTunnel() const {
    // Only the TLS failures: after a reset connection the proxy's answer
    // would say nothing about this exchange.
    return tunnelled_ && failureFlags_ == 0 &&
           (failure_ == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || failure_ == ERROR_WINHTTP_SECURE_FAILURE);
  }

  Result<size_t> read(char* buffer, size_t size) override { return readRaw(buffer, size); }

 private:
  // Waits for the step in progress. On a stop request or the deadline the
  // request handle is closed, which ends the step and the exchange.
  Status wait(bool inBody) {
    std::unique_lock lock(completion_->mutex);
    auto ready = [&] { return completion_->done; };
    waitReadyUntil(completion_->wake, lock, stop_, deadline_, ready);
    if (completion_->done) {
      completion_->done = false;
      if (completion_->error == 0) return {};
      DWORD error = completion_->error;
      DWORD flags = completion_->secureFlags;
      lock.unlock();
      failure_ = error;
      failureFlags_ = flags;
      closeRequest();
      // WinHTTP's own limits are set to the same deadline and may fire just
      // before our wait ends.
      if (isTimeout(error) || Clock::now() >= deadline_)
        return fail(inBody ? bodyTimeoutError() : headerTimeoutError());
      return fail(winhttpError(inBody ? "read response body" : "send request", error, flags));
    }
    lock.unlock();
    closeRequest();
    if (stop_.stop_requested()) return fail(RunContext::cancelledError());
    return fail(inBody ? bodyTimeoutError() : headerTimeoutError());
  }

  // WinHTTP's own time-outs, set to end with the deadline. Wine reports
  // one that ends a receive as the socket's WSAETIMEDOUT.
  static bool isTimeout(DWORD error) {
    constexpr DWORD socketTimedOut = 10060;  // WSAETIMEDOUT
    return error == ERROR_WINHTTP_TIMEOUT || error == socketTimedOut;
  }

  // Starts an asynchronous step; its completion is awaited with wait().
  Status begin(bool ok, std::string_view operation, bool inBody) {
    if (ok) return wait(inBody);
    DWORD error = GetLastError();
    failure_ = error;
    closeRequest();
    return fail(winhttpError(operation, error));
  }

  Result<size_t> readRaw(char* buffer, size_t size) {
    if (ended_) return size_t{0};
    if (request_ == nullptr) return fail("read from a closed response");
    if (stop_.stop_requested()) {
      closeRequest();
      return fail(RunContext::cancelledError());
    }
    if (Clock::now() >= deadline_) {
      closeRequest();
      return fail(bodyTimeoutError());
    }
    // Ask how much has arrived first and read no more than that: a read
    // for more than is there may block the calling thread (Wine completes
    // such reads synchronously), where no stop request could reach it.
    {
      std::lock_guard lock(completion_->mutex);
      completion_->done = false;
    }
    BOOL ok = WinHttpQueryDataAvailable(request_, nullptr);
    if (auto s = begin(ok, "read response body", true); !s) return fail(s.error());
    DWORD available = completion_->bytes;
    if (available == 0) {
      ended_ = true;
      return size_t{0};
    }
    DWORD want = static_cast<DWORD>(std::min({size, completion_->readBuffer.size(), static_cast<size_t>(available)}));
    {
      std::lock_guard lock(completion_->mutex);
      completion_->done = false;
    }
    ok = WinHttpReadData(request_, completion_->readBuffer.data(), want, nullptr);
    if (auto s = begin(ok, "read response body", true); !s) return fail(s.error());
    DWORD n = completion_->bytes;
    if (n == 0) {
      ended_ = true;
      return size_t{0};
    }
    std::memcpy(buffer, completion_->readBuffer.data(), n);
    return static_cast<size_t>(n);
  }

  void closeRequest() {
    if (request_ != nullptr) {
      WinHttpCloseHandle(request_);
      request_ = nullptr;
    }
    if (connect_ != nullptr) {
      WinHttpCloseHandle(connect_);
      connect_ = nullptr;
    }
  }

  std::shared_ptr<void> session_;
  std::stop_token stop_;
  Clock::time_point deadline_;
  std::shared_ptr<Completion> completion_ = std::make_shared<Completion>();
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  bool ended_ = false;
  bool tunnelled_ = false;  // https through a proxy: a CONNECT comes first
  DWORD failure_ = 0;       // the WinHTTP error that ended the exchange
  DWORD failureFlags_ = 0;  // and the certificate problems it reported
};

Result<std::wstring> wide(std::string_view text) {
  auto w = toUtf16(text);
  if (!w) return fail(w.error());
  return *w;
}

Result<std::string> queryString(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  DWORD error = GetLastError();
  if (error == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::string();
  if (error != ERROR_INSUFFICIENT_BUFFER) return fail(winhttpError("read response head", error));
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return fail(winhttpError("read response head", GetLastError()));
  }
  buffer.resize(size / sizeof(wchar_t));
  return toUtf8(buffer);
}

Result<TransportResponse> WinHttpExchange::start(const TransportRequest& request) {
  auto host = wide(request.url.host);
  if (!host) return fail(host.error());
  auto target = wide(request.url.target());
  if (!target) return fail(target.error());
  auto method = wide(request.method);
  if (!method) return fail(method.error());

  connect_ = WinHttpConnect(session_.get(), host->c_str(), static_cast<INTERNET_PORT>(request.url.effectivePort()), 0);
  if (connect_ == nullptr) return fail(winhttpError("connect", GetLastError()));
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (request.url.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
  // No accept types: WinHTTP then sends no Accept header.
  request_ = WinHttpOpenRequest(connect_, method->c_str(), target->c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (request_ == nullptr) {
    DWORD error = GetLastError();
    closeRequest();
    return fail(winhttpError("open request", error));
  }
  // From here on, the callback owns a reference to the completion state and
  // drops it when WinHTTP reports the request handle closed.
  auto* holder = new std::shared_ptr<Completion>(completion_);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(
          request_, onStatus,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    DWORD error = GetLastError();
    WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, nullptr, 0);
    closeRequest();
    delete holder;
    return fail(winhttpError("set up request", error));
  }

  tunnelled_ = request.proxy.has_value() && request.url.scheme == "https";
  // The proxy's credentials, decoded as the POSIX transport decodes them.
  std::optional<Credentials> credentials = request.proxy ? urlCredentials(*request.proxy) : std::nullopt;
  std::wstring proxyUser, proxyPassword;
  if (credentials) {
    auto user = wide(credentials->user);
    if (!user) return fail(user.error());
    auto password = wide(credentials->password);
    if (!password) return fail(password.error());
    proxyUser = std::move(*user);
    proxyPassword = std::move(*password);
  }

  // WinHTTP answers no server's challenge. Through a proxy (one of the
  // environment's or the machine's own) it may answer the proxy's, as
  // proxyChallengeAnswer decides below.
  const bool proxied = request.proxy.has_value() || request.platformProxy;
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  if (!proxied) features |= WINHTTP_DISABLE_AUTHENTICATION;
  // Redirects are the client's to follow, with its rules for credentials:
  // a request WinHTTP would redirect on its own is not sent at all.
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    DWORD error = GetLastError();
    closeRequest();
    return fail(winhttpError("set up request", error));
  }
  // No automatic logon with the machine's credentials to anyone (WinHTTP's
  // default allows it to hosts that bypass the proxy, which with no proxy
  // configured is every host): only an answer to a proxy's challenge
  // allows it, below. A WinHTTP without the option has no automatic logon.
  DWORD noAutoLogon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request_, WINHTTP_OPTION_AUTOLOGON_POLICY, &noAutoLogon, sizeof noAutoLogon);
  if (deadline_ != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    int ms = static_cast<int>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
    WinHttpSetTimeouts(request_, ms, ms, ms, ms);
  } else {
    WinHttpSetTimeouts(request_, 0, 0, 0, 0);
  }

  if (credentials) {
    // Offered before the first request, so a proxy that asks for Basic gets
    // them without a round of 407 first.
    WinHttpSetOption(request_, WINHTTP_OPTION_PROXY_USERNAME, proxyUser.data(), static_cast<DWORD>(proxyUser.size()));
    WinHttpSetOption(request_, WINHTTP_OPTION_PROXY_PASSWORD, proxyPassword.data(),
                     static_cast<DWORD>(proxyPassword.size()));
  }

  std::string headerText;
  for (const HttpHeader& h : request.headers.entries) {
    headerText += h.name + ": " + h.value + "\r\n";
  }
  if (!request.headers.has("Accept-Encoding")) headerText += "Accept-Encoding: gzip\r\n";
  auto headers = wide(headerText);
  if (!headers) return fail(headers.error());

  // Added to the request once, not passed to each send: a request sent
  // again after a proxy's challenge would otherwise carry them twice.
  if (!headers->empty() && !WinHttpAddRequestHeaders(request_, headers->c_str(), static_cast<DWORD>(headers->size()),
                                                     WINHTTP_ADDREQ_FLAG_ADD)) {
    DWORD error = GetLastError();
    closeRequest();
    return fail(winhttpError("set request headers", error));
  }

  completion_->requestBody = request.body.value_or("");
  DWORD bodySize = static_cast<DWORD>(completion_->requestBody.size());
  DWORD status = 0;
  for (bool answeredChallenge = false;;) {
    {
      std::lock_guard lock(completion_->mutex);
      completion_->done = false;
    }
    BOOL ok = WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                 bodySize > 0 ? completion_->requestBody.data() : WINHTTP_NO_REQUEST_DATA, bodySize,
                                 bodySize, 0);
    if (auto s = begin(ok, "send request", false); !s) return fail(s.error());
    {
      std::lock_guard lock(completion_->mutex);
      completion_->done = false;
    }
    ok = WinHttpReceiveResponse(request_, nullptr);
    if (auto s = begin(ok, "receive response", false); !s) return fail(s.error());

    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      DWORD error = GetLastError();
      closeRequest();
      return fail(winhttpError("read response status", error));
    }
    // The proxy asked for credentials: answer once, then send again. A
    // URL's user name and password go with Basic; without them the
    // machine's own credentials with Negotiate or NTLM, the automatic logon
    // allowed for this answer to the proxy only (a server's challenge is
    // never answered: its 401 goes back to the client).
    if (status != HTTP_STATUS_PROXY_AUTH_REQ || !proxied || answeredChallenge) break;
    answeredChallenge = true;
    DWORD offered = 0, first = 0, target = 0;
    if (!credentials &&
        (!WinHttpQueryAuthSchemes(request_, &offered, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY)) {
      break;
    }
    const ProxyAnswer answer = proxyChallengeAnswer(offered, credentials.has_value());
    if (answer.scheme == 0) break;
    if (answer.defaultCredentials) {
      DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
      if (!WinHttpSetOption(request_, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy)) break;
    }
    if (!WinHttpSetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY, answer.scheme,
                               answer.defaultCredentials ? nullptr : proxyUser.c_str(),
                               answer.defaultCredentials ? nullptr : proxyPassword.c_str(), nullptr)) {
      break;
    }
  }
  if (status == HTTP_STATUS_PROXY_AUTH_REQ && tunnelled_) {
    closeRequest();
    return fail(proxyRefusalError());
  }
  auto reason = queryString(request_, WINHTTP_QUERY_STATUS_TEXT);
  if (!reason) return fail(reason.error());
  auto raw = queryString(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  if (!raw) return fail(raw.error());

  TransportResponse response;
  response.statusCode = static_cast<int>(status);
  response.reason = std::string(trimBlanks(*reason));
  std::string_view lines = *raw;
  bool first = true;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = trimBlanks(lines.substr(0, end));
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    response.headers.add(trimBlanks(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return response;
}

// One WinHTTP session per proxy ("" for direct connections), each kept for
// the transport's life. The proxy is fixed when a session is opened, which
// every WinHTTP (Wine's too) honours, unlike a proxy set per request.
class WinHttpTransport final : public HttpTransport {
 public:
  Result<TransportResponse> exchange(const TransportRequest& request, std::stop_token stop) override {
    if (stop.stop_requested()) return fail(RunContext::cancelledError());
    // WinHTTP would take a line break in a value as the start of another
    // header.
    if (auto fields = checkHeaderFields(request.headers); !fields) return fail(std::move(fields.error()));
    auto session = sessionFor(request.proxy, request.platformProxy);
    if (!session) return fail(session.error());
    auto exchange = std::make_unique<WinHttpExchange>((*session)->handle, stop, request.deadline);
    auto response = exchange->start(request);
    if (!response && exchange->failedSettingUpTunnel() && !stop.stop_requested()) {
      // A WinHTTP that does not show a proxy's refusal reports a failed
      // handshake instead; ask the proxy itself what it answers to the
      // tunnel request, so a refusal is named as such. The credentials are
      // never added as a header of the request itself: inside the tunnel
      // that would hand the proxy's password to the control plane.
      auto answer =
          tunnelAnswer(request.url, *request.proxy, std::min(request.deadline, Clock::now() + tunnelProbeLimit));
      if (answer && *answer == HTTP_STATUS_PROXY_AUTH_REQ) return fail(proxyRefusalError());
    }
    if (!response) return response;
    bool gzip = takeGzipCoding(request, *response);
    response->body = std::move(exchange);
    if (gzip) response->body = inflatingBody(std::move(response->body));
    return response;
  }

 private:
  // One WinHTTP session, for one proxy or for direct connections.
  struct Session {
    std::shared_ptr<void> handle;
  };

  // How long asking a proxy about a failed tunnel may take.
  static constexpr auto tunnelProbeLimit = std::chrono::seconds(5);

  // The session for a named proxy, for the machine's own proxy
  // configuration (`platform`), or for direct connections.
  Result<std::shared_ptr<Session>> sessionFor(const std::optional<Url>& proxy, bool platform) {
    std::string key;
    if (proxy) {
      if (proxy->scheme != "http") return fail("unsupported proxy scheme " + quote(proxy->scheme));
      key = proxy->hostPort();
    } else if (platform) {
      key = platformKey;
    }
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    auto proxyName = wide(proxy ? key : std::string());
    if (!proxyName) return fail(proxyName.error());
    // No agent name: WinHTTP then sends no User-Agent header. "<local>"
    // is left out of the bypass list on purpose: the client has already
    // decided that this request goes through the proxy.
    HINTERNET handle = nullptr;
    if (proxy) {
      handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName->c_str(), WINHTTP_NO_PROXY_BYPASS,
                           WINHTTP_FLAG_ASYNC);
    } else if (platform) {
      // What "netsh winhttp set proxy" (or a PAC file, WPAD) configured,
      // the way Windows gives a service a proxy; direct when nothing is.
      for (DWORD access : platformProxyAccessTypes()) {
        handle = WinHttpOpen(nullptr, access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (handle != nullptr) break;
      }
    } else {
      handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                           WINHTTP_FLAG_ASYNC);
    }
    if (handle == nullptr) return fail(winhttpError("open WinHTTP session", GetLastError()));
    // Shared with the exchanges, whose handles hang below it.
    auto session = std::make_shared<Session>();
    session->handle = std::shared_ptr<void>(handle, [](HINTERNET h) { WinHttpCloseHandle(h); });
    // TLS 1.2 or later, as on POSIX; a system that does not know TLS 1.3
    // refuses its flag, and gets 1.2 alone.
    DWORD protocols = secureProtocols(true);
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = secureProtocols(false);
      if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        return fail(winhttpError("require TLS 1.2", GetLastError()));
      }
    }
    sessions_[key] = session;
    return session;
  }

  // The key of the session that uses the machine's proxy configuration;
  // no proxy's "host:port" looks like it.
  static constexpr const char* platformKey = "<platform>";

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace

std::shared_ptr<HttpTransport> makePlatformTransport() { return std::make_shared<WinHttpTransport>(); }

}  // namespace korvel
