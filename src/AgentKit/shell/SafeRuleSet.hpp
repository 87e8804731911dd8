// Whether one command of a line may run without asking: known read-only
// programs (with rules for their writing or program-running options), rules
// for find, sed, go and git, and build and test command prefixes that the
// user may extend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/shell/ShellCapability.hpp>

namespace AgentKit {

class SafeRuleSet {
 public:
  // Each configured line is split on white space into one extra prefix.
  explicit SafeRuleSet(const std::vector<std::string>& lines = {});

  const std::vector<std::vector<std::string>>& extraPrefixes() const { return extraPrefixes_; }

  bool allows(const ShellCapability::CommandCall& call) const;
  static bool isSafeSedScript(std::string_view script);

  bool operator==(const SafeRuleSet&) const = default;

 private:
  std::vector<std::vector<std::string>> extraPrefixes_;
};

}  // namespace AgentKit
