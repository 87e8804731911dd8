/*
 * Clears a command line by elimination: judge() has ShellCapability::analyze() break the line
 * down, turns the first objection into a needsReview verdict and reaches allow only when no check
 * objects. Write targets are tested by isInsideProject() against the working folder, or the
 * project root when there is none, and the called programs against the rule set. No state changes
 * between calls.
 */
#include <AgentKit/shell/ShellJudge.hpp>

#include <AgentKit/shell/CommandTables.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace AgentKit {

namespace {
constexpr std::int64_t maxAlternatives = 1000;
}

ShellJudge::Verdict ShellJudge::judge(std::string_view command,
                                      const std::optional<ResolvedPath>& workingFolder) const {
  const std::string base = workingFolder ? workingFolder->url.string() : root_.path();
  auto capability = ShellCapability::analyze(command);
  auto review = [&capability](std::string reason) { return Verdict::needsReview(std::move(reason), capability); };

  // Unknowns come first, because the later checks rely on an analysis that could account for the
  // whole line.
  if (!capability.unknowns.empty()) return review(capability.unknowns.front());
  if (!capability.envAssignments.empty())
    return review("Sets environment variable (" + capability.envAssignments.front() + ").");
  if (capability.commands.empty()) return review("Empty or unrecognised command.");
  for (const auto& target : capability.writeTargets)
    if (!isInsideProject(target, base))
      return review("Write target '" + target + "' is outside the project root or inside .git/.");
  for (const auto& call : capability.commands) {
    if (call.alternatives > maxAlternatives)
      return review("Command '" + call.program + "' exceeds " + std::to_string(maxAlternatives) +
                    " finite alternatives.");
    if (!rules_.allows(call))
      return review("Command '" + (call.path.empty() ? call.program : call.path) + "' is not in the safe rule set.");
  }
  std::string programs;
  for (const auto& call : capability.commands) programs += (programs.empty() ? "" : " | ") + call.program;
  return Verdict::allow("Matched safe rules (" + programs + ").");
}

bool ShellJudge::isInsideProject(std::string_view target, const std::string& base) const {
  if (target == "/dev/null") return true;
  // Text the shell would still expand has no fixed location yet, so it counts as outside.
  if (target.starts_with("~") || target.find('$') != std::string_view::npos ||
      target.find('`') != std::string_view::npos)
    return false;
  const std::string joined = target.starts_with("/") ? std::string(target) : base + "/" + std::string(target);
  const std::string resolved =
      OrvaneCore::TextUnits::lowercased(CommandTables::linkedPath(CommandTables::normalized(joined)));
  // Both sides are compared in lower case, so a target under .GIT is refused like one under .git.
  std::string rootText = OrvaneCore::TextUnits::lowercased(root_.path());
  // The closing slash keeps a root of /work/app from matching /work/app2/x, and makes the root
  // itself fail the prefix test.
  if (!rootText.ends_with("/")) rootText += "/";
  if (!resolved.starts_with(rootText)) return false;
  const std::string_view rest = std::string_view(resolved).substr(rootText.size());
  // A file such as .gitignore still passes; only the folder itself and what lies under it are
  // refused.
  return rest != ".git" && !rest.starts_with(".git/");
}

}  // namespace AgentKit
