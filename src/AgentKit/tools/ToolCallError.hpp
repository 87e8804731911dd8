// The one error of the agent's tools: its message goes back to the model,
// word for word, as the result of the call.
#pragma once

#include <exception>
#include <string>

namespace AgentKit {

class ToolCallError : public std::exception {
 public:
  explicit ToolCallError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  bool operator==(const ToolCallError& o) const { return message_ == o.message_; }

 private:
  std::string message_;
};

}  // namespace AgentKit
