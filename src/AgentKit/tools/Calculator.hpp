// Evaluates one arithmetic expression written by a language model: + - * / %
// ^ !, parentheses, pi, e, tau and twenty functions. A failure says in one
// sentence what to fix. Input length and nesting are bounded, so hostile text
// cannot exhaust the stack or the time.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace AgentKit::Calculator {

class Failure : public std::exception {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  bool operator==(const Failure& o) const { return message_ == o.message_; }

 private:
  std::string message_;
};

inline constexpr std::size_t maxCharacters = 1000;
inline constexpr int maxDepth = 64;

// Function name to the inclusive range of its argument count.
const std::map<std::string, std::pair<int, int>>& functions();

// A finite number, or throws Failure.
double evaluate(std::string_view expression);
// Whole numbers below 10^15 as integers, anything else as "%.12g"; the same
// text under every locale.
std::string format(double value);

}  // namespace AgentKit::Calculator
