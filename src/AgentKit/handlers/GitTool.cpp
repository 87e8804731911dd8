/*
 * Serves git status, diff and log as lookups and takes commits through the approval flow.
 * CommitCall does most of its work in judge: it checks the shell mode and the tool's rule, works
 * out which changed files the commit would take, refuses likely secrets, and leaves the command
 * line and file count in members. The later steps read those members, so they rely on judge having
 * finished first. The commit runs as a shell command of the session, while the reads go through
 * GitInfo.
 */
#include <AgentKit/handlers/ApprovalFlow.hpp>
#include <AgentKit/handlers/ToolGroups.hpp>
#include <AgentKit/project/SecretFiles.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>

namespace AgentKit {

namespace {

using Clearance = ShellActivityEntry::Clearance;
using Verdict = GatedAction::Verdict;
using Report = GatedAction::Report;

// A commit of the changed files the call names (all of them without names),
// refused while it would commit files that usually hold secrets.
class CommitCall final : public GatedAction {
 public:
  CommitCall(ToolContext& context, std::string message, std::vector<std::string> paths)
      : context_(context), message_(std::move(message)), paths_(std::move(paths)) {}

  conc::Task<Verdict> judge(std::size_t) override {
    const auto& c = context_.configuration();
    // Checked before the rule, so even a commit tool with an allow rule is refused while the shell
    // is off.
    if (c.shellMode == ShellMode::off)
      co_return Verdict::refused(
          "Shell commands are disabled in this session, and a commit runs the repository's hooks.");
    rule_ = context_.policy().rule(context_.tool());
    if (rule_ == ToolRule::deny) co_return Verdict::refused(PermissionPolicy::denialMessage(context_.tool()));

    std::vector<std::string> given;
    for (const std::string& path : paths_) {
      const ResolvedPath resolved = context_.files().resolve(path, false);
      // An empty relative path is the project folder itself, which git is given as ".".
      given.push_back(resolved.relative.empty() ? "." : resolved.relative);
    }
    const std::optional<std::vector<std::string>> changed = co_await context_.git().changedFiles();
    if (!changed) throw ToolCallError("This project is not a git repository (or git timed out).");
    std::vector<std::string> files;
    // A single "." among the paths lifts the filter: "src" and "." together keep every changed
    // file.
    const bool narrowed = !given.empty() && std::find(given.begin(), given.end(), ".") == given.end();
    for (const std::string& file : *changed) {
      const bool kept = !narrowed || std::any_of(given.begin(), given.end(), [&](const std::string& g) {
        // The added slash stops a name from matching as a bare prefix: "src" keeps src/a.cpp and a
        // file named src, but not src2/b.cpp.
        const std::string folder = g.ends_with("/") ? g : g + "/";
        return file == g || file.starts_with(folder);
      });
      if (kept) files.push_back(file);
    }
    // Thrown before any question is put, so the user is never asked to approve an empty commit.
    if (files.empty())
      throw ToolCallError(given.empty() ? "Nothing to commit: the working tree is clean."
                                        : "Nothing to commit: none of the given paths has changes.");
    if (c.protectSecrets) {
      std::vector<std::string> secrets;
      // Only the files this commit would take are checked; a secret outside the given paths does
      // not block it.
      for (const std::string& file : files)
        if (SecretFiles::isSecret(file)) secrets.push_back(file);
      if (!secrets.empty()) {
        const bool one = secrets.size() == 1;
        std::string names;
        // Names at most five files, though the refusal holds however many there are.
        for (std::size_t i = 0; i < secrets.size() && i < 5; ++i) names += (i ? ", " : "") + secrets[i];
        const std::string pronoun = one ? "it" : "them";
        co_return Verdict::refused(names + " usually hold" + (one ? "s" : "") +
                                   " secrets and would be committed. Pass 'paths' without " + pronoun + ", or add " +
                                   pronoun + " to .gitignore first.");
      }
    }
    // Built from the resolved paths, not from the file list, so a folder is passed to git as a
    // folder.
    command_ = GitInfo::commitCommand(message_, given);
    count_ = std::to_string(files.size()) + " file" + (files.size() == 1 ? "" : "s");

    // Without a rule, only the allow-all shell mode skips the question; an ask rule still asks in
    // that mode.
    if (rule_ == ToolRule::allow || (!rule_ && c.shellMode == ShellMode::allowAll)) co_return Verdict::cleared();
    co_return Verdict::asking(PendingAction::Command{command_, "."},
                              {"Commits " + count_ + ": " + listedNames(files, 12)});
  }
  void cleared(std::size_t) override {
    // judge clears a commit for two reasons only, so when the rule is not allow, the allow-all
    // mode must have cleared it.
    if (rule_ == ToolRule::allow) {
      context_.shellEntry(command_, Clearance::toolRule, "Always allowed");
    } else {
      context_.shellEntry(command_, Clearance::allowAll, "Allow all mode");
    }
  }
  void approved(std::size_t, ApprovalAnswer) override { context_.shellEntry(command_, Clearance::user, std::nullopt); }
  std::string skipped(std::size_t) override {
    context_.shellEntry(command_, Clearance::skipped, std::nullopt);
    return "The user skipped this commit; nothing was committed. Don't retry it unchanged.";
  }
  conc::Task<Report> run() override {
    const auto& c = context_.configuration();
    // The shorter limit wins: a configured 30 seconds stays 30, and 600 becomes 120.
    const std::chrono::duration<double> limit =
        std::min<std::chrono::duration<double>>(c.maxCommandTimeout, std::chrono::seconds(120));
    const CommandResult result = co_await context_.runCommand(command_, c.root.url(), limit);
    // Any end but exit code 0 fails the call, with the command's text attached so the model can
    // see what happened.
    if (result.ending != sys::ProcessEnding::exited(0))
      throw ToolCallError("The commit did not go through. " + context_.commandText(result));
    std::vector<std::string> logArguments{"log", "--no-color", "--oneline", "-n", "1"};
    const std::optional<std::string> log = co_await context_.git().run(std::move(logArguments));
    std::string summary = log ? std::string(OrvaneCore::TextUnits::trimmed(*log)) : std::string();
    // The commit has already gone through here, so a failed log costs only the summary line and
    // must not fail the call.
    if (summary.empty()) summary = "(commit made)";
    co_return Report::done("Committed " + count_ + ": " + summary);
  }

 private:
  ToolContext& context_;
  const std::string message_;
  const std::vector<std::string> paths_;
  std::optional<ToolRule> rule_;
  std::string command_;
  std::string count_;
};

}  // namespace

std::span<const AgentTool::Entry> GitTool::entries() const {
  static constexpr ToolTraits lookup{.lookup = true, .inPlanMode = true};
  // Static because the returned span only points at the table. The commit entry leaves lookup and
  // inPlanMode false; judge handles an ask rule itself, hence asksItself.
  static constexpr Entry table[] = {{AgentToolName::gitStatus, lookup},
                                    {AgentToolName::gitDiff, lookup},
                                    {AgentToolName::gitLog, lookup},
                                    {AgentToolName::gitCommit, {.asksItself = true}}};
  return table;
}

conc::Task<std::string> GitTool::lookup(ToolInvocation invocation, LookupTools tools) const {
  if (invocation.get<ToolInvocation::GitStatus>()) co_return co_await tools.git.status();
  // p points into invocation, which this coroutine owns, so it stays valid across the await.
  if (auto* p = invocation.get<ToolInvocation::GitDiff>()) co_return co_await tools.git.diff(p->path, p->staged);
  if (auto* p = invocation.get<ToolInvocation::GitLog>()) co_return co_await tools.git.log(p->limit.value_or(15));
  co_return co_await AgentTool::lookup(std::move(invocation), std::move(tools));
}

conc::Task<std::string> GitTool::run(ToolContext& context) const {
  if (auto* p = context.invocation().get<ToolInvocation::GitCommit>()) {
    // The action lives in this frame while the flow uses it by reference.
    CommitCall commit(context, p->message, p->paths);
    co_return co_await ApprovalFlow::run(context, commit);
  }
  co_return co_await context.lookUp(*this);
}

}  // namespace AgentKit
