// The error that engine clients throw: an HTTP status other than 200, a
// failure the engine reported during a reply, or a payload that did not read
// as a chunk. It carries no user-facing wording; isContextOverflow tells
// whether the engine said the request did not fit the model's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace EngineKit {

class EngineClientError : public std::exception {
 public:
  enum class Case { http, server, malformedChunk };

  // `status` 0 stands for an answer that was not an HTTP response at all.
  static EngineClientError http(std::int64_t status, std::optional<std::string> message = std::nullopt);
  static EngineClientError server(std::string text);
  // `text`: the payload's first 200 characters.
  static EngineClientError malformedChunk(std::string text);

  Case errorCase() const { return case_; }
  std::int64_t status() const { return status_; }  // http only; 0 otherwise
  // http: the engine's message, if any; server and malformedChunk: the text.
  const std::optional<std::string>& message() const { return message_; }

  bool isContextOverflow() const;

  // A developer description of the case and payload, for logs.
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const EngineClientError& o) const {
    return case_ == o.case_ && status_ == o.status_ && message_ == o.message_;
  }

 private:
  EngineClientError(Case c, std::int64_t status, std::optional<std::string> message);

  Case case_;
  std::int64_t status_;
  std::optional<std::string> message_;
  std::string description_;
};

}  // namespace EngineKit

template <>
struct std::hash<EngineKit::EngineClientError> {
  std::size_t operator()(const EngineKit::EngineClientError& e) const;
};
