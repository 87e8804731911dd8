// The one error type of the tokenizer library. `kind` tells callers what went
// wrong without parsing the message (for example a missing chat template).
#pragma once

#include <stdexcept>
#include <string>

namespace tokenizers {

class TokenizerError : public std::runtime_error {
 public:
  enum class Kind {
    Io,                   // a file is missing or unreadable
    Format,               // a file is not valid JSON or lacks required fields
    Unsupported,          // a component type this library does not implement
    MissingChatTemplate,  // the tokenizer has no chat template
    TemplateNotFound,     // a named chat template was asked for but is absent
  };

  TokenizerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tokenizers
