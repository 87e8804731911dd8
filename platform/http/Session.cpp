#include <http/Session.hpp>

namespace http {

Session Session::standard() {
  // libcurl and its TLS library set themselves up on the first client and
  // keep per-thread state on that thread, which a pool thread never
  // releases; doing it here, on the thread that makes the session (the main
  // thread, as a rule), keeps that state where it is released at exit.
  { Client setUp; }
  return Session([](const ClientRequest& request) {
    thread_local Client client;
    return client.send(request);
  });
}

}  // namespace http
