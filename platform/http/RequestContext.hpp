#pragma once
// What a handler and the middleware see of one request: method, path, query,
// headers, body, path parameters, the peer's address, per-request values set by
// middleware, and the cancellation that fires when the client goes away or the
// server gives up on the request during a stop.

#include <http/Headers.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {

// Shared between a request's context and the connection that serves it.
class Cancellation {
 public:
  bool cancelled() const;
  // Runs `callback` once when cancelled (at once if already cancelled). It may
  // run on an I/O thread: it must be quick and must not block.
  void onCancel(std::function<void()> callback);
  void cancel();

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

class RequestContext {
 public:
  RequestContext();

  std::string method;     // as sent, for example "GET"
  std::string target;     // the raw request target
  std::string path;       // the target's path, still percent-encoded
  std::string query;      // the raw query string, without "?"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::map<std::string, std::string, std::less<>> params;  // decoded path parameters
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
  // Values that middleware hands to later middleware and handlers.
  std::unordered_map<std::string, std::any> locals;

  // The whole body. Throws HttpError 413 when the client sent more than the
  // server's body limit (the rest of it was not read).
  const std::string& body() const;
  bool bodyTooLarge() const { return bodyTooLarge_; }

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string> queryParam(std::string_view name) const;
  // The decoded path parameter, or "" when the route has none of that name.
  std::string param(std::string_view name) const;

  // True once the client has reset the connection, a write to it has failed
  // or timed out, or a stop of the server has passed its deadline. A client
  // that only closes its sending side (end of file) is still served; a
  // client gone altogether is found out by the next write.
  bool cancelled() const { return cancellation_->cancelled(); }
  void onCancel(std::function<void()> callback) { cancellation_->onCancel(std::move(callback)); }
  const std::shared_ptr<Cancellation>& cancellation() const { return cancellation_; }

  // Set by the server when it builds the context (and by tests).
  void setBody(std::string body) {
    body_ = std::move(body);
    bodyTooLarge_ = false;
  }
  void markBodyTooLarge() {
    body_.clear();
    bodyTooLarge_ = true;
  }

 private:
  std::string body_;
  bool bodyTooLarge_ = false;
  std::shared_ptr<Cancellation> cancellation_;
};

}  // namespace http
