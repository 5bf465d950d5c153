#pragma once

// The Winsock API in the terms socket_address.h is written in.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdint>

namespace korvel::netdetail {

struct WindowsSocketApi {
  using Handle = SOCKET;
  using Length = int;
  using Address = sockaddr;
  using AddressStorage = sockaddr_storage;
  using Inet4Address = sockaddr_in;
  using Inet6Address = sockaddr_in6;
  using AddressInfo = ADDRINFOW;
  static constexpr int inet4 = AF_INET;
  static constexpr int inet6 = AF_INET6;
  static constexpr size_t maxAddressText = INET6_ADDRSTRLEN;

  static const char* ntop(int family, const void* address, char* text, size_t size) {
    return ::inet_ntop(family, address, text, size);
  }
  static uint16_t hostOrder(uint16_t port) { return ntohs(port); }
  static int localName(Handle s, Address* address, Length* length) { return ::getsockname(s, address, length); }
  static int peerName(Handle s, Address* address, Length* length) { return ::getpeername(s, address, length); }
};

}  // namespace korvel::netdetail
