#pragma once
// Test helpers: a server on 127.0.0.1 port 0, and a raw client socket for the
// cases a well-behaved client cannot show (pipelining, malformed requests,
// readers that stop reading).

#include <http/Server.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace http::test {

inline std::unique_ptr<Server> startServer(Router router, ServerConfig config = {}) {
  config.host = "127.0.0.1";
  config.port = 0;
  if (config.serverName == "orvane") config.serverName = "test-server";
  auto server = std::make_unique<Server>(std::move(router), std::move(config));
  server->start();
  return server;
}

inline std::string urlFor(const Server& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(); }

  bool connected() const { return connected_; }
  void send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      auto n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += std::size_t(n);
    }
  }
  // Closes the sending side only (a half-close): the server sees the end of
  // the request stream while this side can still read the reply.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Makes close() send a reset instead of an orderly end.
  void resetOnClose() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `needle` has arrived (returns everything read so far), the
  // peer closes, or the time-out passes.
  std::string readUntil(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(needle) == std::string::npos) {
      if (!readSome(deadline)) break;
    }
    return received_;
  }
  // Reads until `needle` has arrived `count` times in all.
  std::string readUntilCount(const std::string& needle, int count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto seen = [&] {
      int n = 0;
      for (auto p = received_.find(needle); p != std::string::npos; p = received_.find(needle, p + 1)) ++n;
      return n;
    };
    while (seen() < count && readSome(deadline)) {}
    return received_;
  }
  // Reads until the peer closes; true when it did before the time-out.
  bool readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {}
    return peerClosed_;
  }
  const std::string& received() const { return received_; }
  void clearReceived() { received_.clear(); }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      peerClosed_ = true;
      return false;
    }
    received_.append(buf, std::size_t(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool peerClosed_ = false;
  std::string received_;
};

// Counts the complete replies in raw bytes by their status lines.
inline int countStatusLines(const std::string& raw, const std::string& statusLine) {
  int n = 0;
  for (auto pos = raw.find(statusLine); pos != std::string::npos; pos = raw.find(statusLine, pos + 1)) ++n;
  return n;
}

}  // namespace http::test
