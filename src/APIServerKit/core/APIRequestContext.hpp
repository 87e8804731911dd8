// What the local server knows of one request beyond the framework's context:
// its request ID, the peer address and the notebook in which authentication
// and the handlers note the key, the model and the tokens the request used.
// The request log reads the notebook once the reply is done.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace http {
class RequestContext;
}

namespace APIServerKit {

// Shared by every copy of a request's context; each access holds the mutex
// for one copy in or out.
class RequestAnnotations {
 public:
  std::optional<std::string> apiKeyID() const;
  void setAPIKeyID(std::optional<std::string> value);
  std::optional<std::string> modelID() const;
  void setModelID(std::optional<std::string> value);
  std::optional<std::int64_t> tokens() const;
  void setTokens(std::optional<std::int64_t> value);
  // Adds to the tokens under the mutex (absent counts as 0).
  void addTokens(std::int64_t count);

 private:
  struct Values {
    std::optional<std::string> apiKeyID;
    std::optional<std::string> modelID;
    std::optional<std::int64_t> tokens;
  };
  mutable std::mutex mutex_;
  Values values_;
};

struct APIRequestContext {
  // The framework's peer address text; absent when the connection has none.
  std::optional<std::string> remoteAddress;
  // "req_" and 24 lower-case hex digits.
  std::string requestID;
  std::shared_ptr<RequestAnnotations> annotations;

  // The request body limit: 32 MiB, the framework's own.
  static constexpr std::size_t maxUploadBytes = 33'554'432;

  // The server's context of a framework request, made on first use (the
  // outermost middleware asks first) and kept with the request.
  static APIRequestContext& of(http::RequestContext& request);
  static APIRequestContext make(const http::RequestContext& request);
};

// A fresh request ID: the first 24 hex digits of a random UUID, lower case,
// after "req_".
std::string makeRequestID();

}  // namespace APIServerKit
