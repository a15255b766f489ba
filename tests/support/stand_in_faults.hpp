#pragma once
// Small helpers for tests that script the stand-in cloud's faults.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "tests/support/stand_in_cloud.hpp"

namespace tn::test {

// A fault with only the fields `set` touches: fault([](Fault& f) { f.status = 503; }).
template <class Set>
Fault fault(Set set) {
  Fault f;
  set(f);
  return f;
}

// A loopback port on which nothing listens, for a host that refuses connections.
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tn::test
