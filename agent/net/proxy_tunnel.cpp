#include "net/proxy_tunnel.h"

#include <functional>
#include <string>

#include "net/http_wire.h"
#include "net/net.h"

namespace korvel {

Result<int> tunnelAnswer(const Url& target, const Url& proxy, Clock::time_point deadline) {
  auto connection = dialTcp(proxy.hostPort(), deadline);
  if (!connection) return fail(std::move(connection.error()));
  connection->setDeadline(deadline);
  if (auto sent = connection->write(connectRequestHead(target, proxy)); !sent) return fail(std::move(sent.error()));
  return readTunnelAnswer([&](char* buffer, size_t size) { return connection->read(buffer, size); });
}

Result<int> readTunnelAnswer(const std::function<Result<size_t>(char*, size_t)>& read) {
  std::string data;
  // How much of `data` was scanned in vain: each read's bytes are looked at
  // once, so a proxy that trickles its answer costs time in proportion to
  // the answer's size, not to its square.
  size_t scanned = 0;
  char buffer[4096];
  for (;;) {
    if (auto size = responseHeadSize(data, scanned)) {
      auto head = parseResponseHead(std::string_view(data).substr(0, *size));
      if (!head) return fail(std::move(head.error()));
      return head->statusCode;
    }
    scanned = data.size();
    if (data.size() > maxResponseHeadBytes) return fail("proxy answer head too large");
    auto n = read(buffer, sizeof buffer);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail("the proxy closed the connection before answering");
    data.append(buffer, *n);
  }
}

}  // namespace korvel
