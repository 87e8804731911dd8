// A reader for one shell command line (as zsh will run it): a flat list of
// simple commands with their words, redirections, subshell texts and
// here-document bodies. Nothing is expanded or run; expansions, globs and
// substitutions are recorded on the words so that the safety checks can send
// lines that depend on them to review.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct ShellWord {
  std::string text;  // quotes removed, escapes resolved, expansions in source form
  bool hasExpansion = false;
  bool hasGlob = false;
  std::vector<std::string> substitutions;  // command texts of command and process substitutions
  bool quoted = false;
  bool tilde = false;  // begins with an unquoted "~"
  bool operator==(const ShellWord&) const = default;
};

struct ShellRedirect {
  std::string op;  // as written, without a descriptor number
  ShellWord target;
  bool operator==(const ShellRedirect&) const = default;
};

class ShellParseError : public std::runtime_error {
 public:
  explicit ShellParseError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

struct ShellCommand {
  std::vector<ShellWord> words;
  std::vector<ShellRedirect> redirects;
  std::optional<std::string> subshell;
  std::vector<std::string> heredocs;
  bool pipesToNext = false;
  bool operator==(const ShellCommand&) const = default;

  // Throws ShellParseError at the first problem.
  static std::vector<ShellCommand> parse(std::string_view line);
  // The substitutions inside the text of a "${…}" or "$((…))" expansion.
  static std::vector<std::string> nestedSubstitutions(std::string_view inner);
};

}  // namespace AgentKit
