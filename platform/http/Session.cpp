#include <http/Session.hpp>

namespace http {

Session Session::standard() {
  return Session([](const ClientRequest& request) {
    thread_local Client client;
    return client.send(request);
  });
}

}  // namespace http
