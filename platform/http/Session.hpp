#pragma once
// A session sends whole requests for components that take their HTTP access
// from outside (so tests can wrap it): the standard one sends each request on
// a client of the calling thread; a wrapper can adjust requests or count them.
// Sending blocks the calling thread; copies share nothing mutable.

#include <http/Client.hpp>

#include <functional>

namespace http {

class Session {
 public:
  using Send = std::function<ClientResponse(const ClientRequest&)>;

  explicit Session(Send send) : send_(std::move(send)) {}

  // Sends through one kept-alive client per calling thread.
  static Session standard();

  ClientResponse send(const ClientRequest& request) const { return send_(request); }

 private:
  Send send_;
};

}  // namespace http
