#pragma once

// The POSIX socket API in the terms socket_address.h is written in.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace korvel::netdetail {

struct PosixSocketApi {
  using Handle = int;
  using Length = socklen_t;
  using Address = sockaddr;
  using AddressStorage = sockaddr_storage;
  using Inet4Address = sockaddr_in;
  using Inet6Address = sockaddr_in6;
  using AddressInfo = addrinfo;
  static constexpr int inet4 = AF_INET;
  static constexpr int inet6 = AF_INET6;
  static constexpr size_t maxAddressText = INET6_ADDRSTRLEN;

  static const char* ntop(int family, const void* address, char* text, size_t size) {
    return ::inet_ntop(family, address, text, static_cast<socklen_t>(size));
  }
  static uint16_t hostOrder(uint16_t port) { return ntohs(port); }
  static int localName(Handle s, Address* address, Length* length) { return ::getsockname(s, address, length); }
  static int peerName(Handle s, Address* address, Length* length) { return ::getpeername(s, address, length); }
};

}  // namespace korvel::netdetail
