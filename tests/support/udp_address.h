// The IPv4 socket address of a dotted address and port, for the test
// programs that speak the wire with plain sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace brelk::test {

inline sockaddr_in UdpAddress(const std::string &addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(addr.c_str());
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace brelk::test
