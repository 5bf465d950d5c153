#pragma once

// What the two platforms' socket code shares about socket addresses: their
// text ("127.0.0.1:25565", "[::1]:25565"), the text of a socket's either
// end, the port a socket is bound to, and an endpoint made from a
// resolver's entry. Written once as templates over `Api`, the platform's
// socket API as socket_api_posix.h and socket_api_windows.h give it (its
// address, handle, length and resolver-entry types, its address families
// and inet_ntop, getsockname, getpeername and ntohs), so that this header
// needs no platform include. Used by net_posix.cpp and net_windows.cpp.

#include <cstdint>
#include <string>

#include "net/net.h"
#include "net/net_socket.h"

namespace korvel::netdetail {

// "ip:port" of an IPv4 or IPv6 socket address, "?" for another family.
template <class Api>
std::string addressText(const typename Api::Address* address) {
  char ip[Api::maxAddressText] = {};
  if (address->sa_family == Api::inet4) {
    auto v4 = reinterpret_cast<const typename Api::Inet4Address*>(address);
    Api::ntop(Api::inet4, &v4->sin_addr, ip, sizeof ip);
    return joinHostPort(ip, Api::hostOrder(v4->sin_port));
  }
  if (address->sa_family == Api::inet6) {
    auto v6 = reinterpret_cast<const typename Api::Inet6Address*>(address);
    Api::ntop(Api::inet6, &v6->sin6_addr, ip, sizeof ip);
    return joinHostPort(ip, Api::hostOrder(v6->sin6_port));
  }
  return "?";
}

// "ip:port" of the socket's own end, or of its peer's; "?" when the
// system cannot tell.
template <class Api>
std::string endText(typename Api::Handle socket, bool peer) {
  typename Api::AddressStorage storage{};
  typename Api::Length length = sizeof storage;
  auto address = reinterpret_cast<typename Api::Address*>(&storage);
  int rc = peer ? Api::peerName(socket, address, &length) : Api::localName(socket, address, &length);
  return rc == 0 ? addressText<Api>(address) : "?";
}

// The port the socket is bound to (for one that listens on port 0).
template <class Api>
uint16_t boundPort(typename Api::Handle socket) {
  typename Api::AddressStorage bound{};
  typename Api::Length length = sizeof bound;
  Api::localName(socket, reinterpret_cast<typename Api::Address*>(&bound), &length);
  return bound.ss_family == Api::inet6
             ? Api::hostOrder(reinterpret_cast<const typename Api::Inet6Address*>(&bound)->sin6_port)
             : Api::hostOrder(reinterpret_cast<const typename Api::Inet4Address*>(&bound)->sin_port);
}

// The endpoint of one resolver entry.
template <class Api>
SocketAddress fromAddressInfo(const typename Api::AddressInfo* info) {
  SocketAddress out;
  out.family = info->ai_family;
  out.raw.assign(reinterpret_cast<const char*>(info->ai_addr), info->ai_addrlen);
  out.text = addressText<Api>(info->ai_addr);
  return out;
}

}  // namespace korvel::netdetail
