// The error a backend raises for a fault of the request itself; routes answer
// it with status 400 and its message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace MLXHelperCore {

class RequestError : public std::runtime_error {
 public:
  enum class Kind { invalid, contextExceeded };

  static RequestError invalid(const std::string& message);
  static RequestError contextExceeded(std::int64_t promptTokens, std::int64_t context);
  static RequestError imagesUnsupported();

  Kind kind() const { return kind_; }
  std::string message() const { return what(); }
  std::int64_t promptTokens() const { return promptTokens_; }
  std::int64_t context() const { return context_; }

 private:
  RequestError(Kind kind, const std::string& message, std::int64_t promptTokens, std::int64_t context)
      : std::runtime_error(message), kind_(kind), promptTokens_(promptTokens), context_(context) {}

  Kind kind_;
  std::int64_t promptTokens_;
  std::int64_t context_;
};

}  // namespace MLXHelperCore
