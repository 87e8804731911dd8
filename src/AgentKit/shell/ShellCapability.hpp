// What one command line would do, read without running it: the programs it
// calls, the files it writes through redirections, the variables it sets, and
// every construct whose effect is only known when it runs, each with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct ShellCapability {
  struct CommandCall {
    std::string program;  // last path component of the command word
    std::vector<std::string> args;
    bool hasDynamicArgs = false;
    std::int64_t alternatives = 1;  // brace-expansion count, at most 1001
    // The command word when it names the program by a path ("./ls",
    // "/usr/bin/git"), which no safe rule matches; empty for a bare name.
    std::string path;
    bool operator==(const CommandCall&) const = default;
  };

  std::vector<CommandCall> commands;
  // Targets of redirections that write, and the files that commands name as
  // their output ("uniq in.txt out.txt", "sort -o out.txt"), in order.
  std::vector<std::string> writeTargets;
  std::vector<std::string> envAssignments;
  bool changesCwd = false;
  std::vector<std::string> unknowns;

  bool operator==(const ShellCapability&) const = default;

  // Never fails: an empty or unreadable line becomes one reason.
  static ShellCapability analyze(std::string_view line);
  // How many words the brace expansions of a word make, from 1 to 1001.
  static std::int64_t alternatives(std::string_view word);
  // The statement as text for people and reviewing models.
  std::string summary() const;
};

}  // namespace AgentKit
