// Decides without asking anyone and without running anything whether a
// command line is plainly safe: it only calls known read-only programs or
// known build and test commands and writes, if at all, inside the project.
// Everything else goes to review with the first problem found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/shell/SafeRuleSet.hpp>
#include <AgentKit/shell/ShellCapability.hpp>

namespace AgentKit {

class ShellJudge {
 public:
  struct Verdict {
    enum class Kind { allow, needsReview };
    Kind kind = Kind::allow;
    std::string reason;
    ShellCapability capability;  // needsReview only

    static Verdict allow(std::string reason) { return {Kind::allow, std::move(reason), {}}; }
    static Verdict needsReview(std::string reason, ShellCapability capability) {
      return {Kind::needsReview, std::move(reason), std::move(capability)};
    }
    bool operator==(const Verdict&) const = default;
  };

  ShellJudge(ProjectRoot root, SafeRuleSet rules) : root_(std::move(root)), rules_(std::move(rules)) {}

  const ProjectRoot& root() const { return root_; }
  const SafeRuleSet& rules() const { return rules_; }

  // Never fails.
  Verdict judge(std::string_view command, const std::optional<ResolvedPath>& workingFolder) const;
  // Whether writing to `target` (a redirection's text) is allowed from `base`:
  // inside the project, not the project itself and not its top .git folder.
  bool isInsideProject(std::string_view target, const std::string& base) const;

 private:
  ProjectRoot root_;
  SafeRuleSet rules_;
};

}  // namespace AgentKit
