// Failures of the grammar engine, by what was being done when it failed.
#pragma once

#include <stdexcept>
#include <string>

namespace MLXGuidedGeneration {

class GrammarError : public std::runtime_error {
 public:
  enum class Kind {
    tokenizerCreationFailed,
    constraintCompilationFailed,
    invalidJSONSchema,
    maskComputationFailed,
    commitFailed,
    rollbackFailed,
    forkFailed,
  };

  GrammarError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind() const { return kind_; }
  std::string message() const { return what(); }

 private:
  Kind kind_;
};

}  // namespace MLXGuidedGeneration
