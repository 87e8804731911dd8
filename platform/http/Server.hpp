#pragma once
// The HTTP/1.1 server: listens on a host and port, reads requests with limits
// and time-outs, runs the router's chain for each on a worker thread (never on
// the event loop), writes whole or streamed replies with "Server" and "Date",
// keeps connections alive, notices clients that go away, and stops gracefully.
// A client whose input ends while its request is handled has gone: the
// request is cancelled, as when the connection is reset.

#include <http/Router.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace http {

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one; port() reports it
  std::string serverName = "orvane";
  std::size_t maxBodyBytes = 32u << 20;
  std::size_t maxHeaderBytes = 81920;  // the whole head of a request
  std::size_t maxHeaderFields = 1000;
  int backlog = 256;
  // From the connection's start, or the end of the previous reply on a
  // kept-alive connection, until the head of a request has arrived.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // From the head until the end of the body.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // The most one write may wait for a client that does not read; after it
  // the connection is dropped and the request cancelled.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  unsigned ioThreads = 1;
  unsigned maxWorkers = 128;  // handler threads; requests beyond wait in order
};

class Server {
 public:
  Server(Router router, ServerConfig config = {});
  ~Server();  // stop(0) when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (address reuse on), then serves on background threads.
  // Throws std::runtime_error (a boost::system::system_error) when the
  // address cannot be bound.
  void start();
  std::uint16_t port() const;

  // Stops accepting and closes idle connections at once; requests in flight
  // may finish (their connections then close) until `grace` has passed. Then
  // the rest are cancelled (their context's cancellation fires, writes fail)
  // and their connections closed. Returns once every handler has returned, so
  // a handler must end when cancelled.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
