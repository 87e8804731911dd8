// The one error type of the template engine: syntax errors, render errors and
// refusals raised by a template through raise_exception all arrive as this,
// with the reason apart from the source line it points at.
#pragma once

#include <stdexcept>
#include <string>

namespace jinja {

class TemplateException : public std::runtime_error {
 public:
  // line is 1-based; 0 when no source line applies.
  TemplateException(std::string message, int line)
      : std::runtime_error(line > 0 ? message + " (line " + std::to_string(line) + ")" : message),
        message_(std::move(message)),
        line_(line) {}

  const std::string& message() const noexcept { return message_; }
  int line() const noexcept { return line_; }

 private:
  std::string message_;
  int line_;
};

}  // namespace jinja
