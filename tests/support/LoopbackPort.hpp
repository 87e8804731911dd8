// Sockets on 127.0.0.1 for tests: a listening socket that holds a port the
// kernel chose (closed at the end), and a port that was free a moment ago.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace TestSupport {

struct HeldLoopbackPort {
  int fd = -1;
  std::int64_t port = 0;

  HeldLoopbackPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldLoopbackPort() { release(); }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

inline std::int64_t freeLoopbackPort() {
  HeldLoopbackPort held;
  return held.port;
}

}  // namespace TestSupport
