#include "net/winhttp_exchange_windows.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "net/loopback_testing.h"
#include "net/net.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A peer on loopback that answers every request on its connection with
// `answer` and keeps the connection open for more, recording what came:
// the proxy (or the server) that asks for credentials. Wine has no
// Negotiate or NTLM to answer with, so what these tests check is the
// transport's own decision: who is answered at all, and that nothing goes
// back to one who is not.
struct Challenger {
  explicit Challenger(std::string answer)
      : peer([this, answer = std::move(answer)](TcpConnection& connection) {
          connection.setDeadline(Clock::now() + 10s);
          std::string pending;
          char buffer[4096];
          while (true) {
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
              {
                std::lock_guard lock(mutex);
                requests.push_back(pending.substr(0, end + 4));
              }
              pending.erase(0, end + 4);
              if (!connection.write(answer)) return;
              continue;
            }
            auto n = connection.read(buffer, sizeof buffer);
            if (!n || *n == 0) return;
            pending.append(buffer, *n);
          }
        }) {}

  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return requests;
  }

  std::mutex mutex;
  std::vector<std::string> requests;  // before the peer, whose thread writes it
  testing::LoopbackPeer peer;
};

std::shared_ptr<void> openSession(DWORD access, const std::wstring& proxy) {
  HINTERNET handle = WinHttpOpen(nullptr, access, proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (handle == nullptr) return nullptr;
  return std::shared_ptr<void>(handle, [](HINTERNET h) { WinHttpCloseHandle(h); });
}

bool hasHeader(const std::string& head, std::string_view name) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
}

TEST(WinHttpExchangeTest, TheMachinesCredentialsGoNowhereUnasked) {
  const std::string negotiateOrNtlm =
      "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string name;
    ProxySource source;
    std::string answer;
    int status;         // 0: the request fails
    std::string error;  // what the failure says
  };
  const Case cases[] = {
      // A proxy the network chose asks for Negotiate: nothing is sent
      // again, and the reason says to name the proxy.
      {"discovered proxy", ProxySource::discovered, "HTTP/1.1 407 Proxy Authentication Required\r\n" + negotiateOrNtlm,
       0, "netsh winhttp set proxy"},
      // Even Basic gets nothing from a proxy the network chose.
      {"discovered proxy, Basic", ProxySource::discovered,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: "
       "0\r\n\r\n",
       0, "automatic discovery"},
      // A 407 to a plain-http request, even through a named proxy, may be
      // the server's, passed on: the machine's credentials are refused.
      {"named proxy, plain http", ProxySource::variable,
       "HTTP/1.1 407 Proxy Authentication Required\r\n" + negotiateOrNtlm, 0, "may be the server's own"},
      {"static proxy, plain http", ProxySource::machineStatic,
       "HTTP/1.1 407 Proxy Authentication Required\r\n" + negotiateOrNtlm, 0, "use an https URL"},
      // A named proxy that offers only Basic, and no password to give: its
      // 407 is the answer.
      {"named proxy, Basic", ProxySource::variable,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: "
       "0\r\n\r\n",
       407, ""},
      // A server's challenge through a named proxy, and on a direct
      // connection: never answered, the 401 goes back.
      {"server behind a named proxy", ProxySource::machineStatic,
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\nContent-Length: "
       "0\r\n\r\n",
       401, ""},
      {"server, direct", ProxySource::none,
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\nContent-Length: "
       "0\r\n\r\n",
       401, ""},
      // A 407 on a direct connection is no proxy's.
      {"407 from a server, direct", ProxySource::none,
       "HTTP/1.1 407 Proxy Authentication Required\r\n" + negotiateOrNtlm, 407, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Challenger peer(c.answer);
    ASSERT_TRUE(peer.peer.error().empty()) << peer.peer.error();
    const std::string address = "127.0.0.1:" + std::to_string(peer.peer.port());
    const bool direct = c.source == ProxySource::none;
    auto session = direct ? openSession(WINHTTP_ACCESS_TYPE_NO_PROXY, L"")
                          : openSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, std::wstring(address.begin(), address.end()));
    ASSERT_TRUE(session);
    TransportRequest request;
    request.method = "GET";
    request.url = parseUrl(direct ? "http://" + address + "/v1" : "http://api.korvel.test/v1").value();
    if (c.source == ProxySource::variable) request.proxy = parseUrl("http://" + address).value();
    request.platformProxy = c.source == ProxySource::discovered || c.source == ProxySource::machineStatic;
    request.deadline = Clock::now() + 10s;
    {
      WinHttpExchange exchange(session, c.source, std::stop_token(), request.deadline);
      auto response = exchange.start(request);
      if (c.status != 0) {
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->statusCode, c.status);
      } else {
        ASSERT_FALSE(response) << response->statusCode;
        EXPECT_NE(response.error().message().find(c.error), std::string::npos) << response.error().message();
      }
    }
    session.reset();  // ends the kept-alive connection, and with it the peer
    peer.peer.join();
    const auto requests = peer.received();
    ASSERT_EQ(requests.size(), 1u) << "sent again after a challenge it must not answer";
    EXPECT_FALSE(hasHeader(requests[0], "proxy-authorization")) << requests[0];
    EXPECT_FALSE(hasHeader(requests[0], "authorization")) << requests[0];
  }
}

}  // namespace
}  // namespace korvel
