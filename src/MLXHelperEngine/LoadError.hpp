// The error of a failed model load: one readable message, which is also its
// description. The folder checks throw it, and the load wraps a model
// factory's own failure text in it.
#pragma once

#include <stdexcept>
#include <string>

namespace MLXHelperEngine {

class LoadError : public std::runtime_error {
 public:
  explicit LoadError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

}  // namespace MLXHelperEngine
