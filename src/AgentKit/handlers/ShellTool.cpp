/*
 * Takes one shell command from judgement through a possible question to the run, as a GatedAction
 * driven by ApprovalFlow. judge leaves its findings in rule_, folder_ and clearance_, which the
 * later steps read, so it has to come first. prepare snapshots the project before the command, and
 * run compares against that snapshot afterwards to list the changed files and record them in the
 * checkpoint store.
 */
#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/handlers/ApprovalFlow.hpp>
#include <AgentKit/handlers/ToolGroups.hpp>
#include <AgentKit/shell/CommandSnapshot.hpp>
#include <AgentKit/shell/SafeRuleSet.hpp>
#include <AgentKit/shell/ShellJudge.hpp>
#include <AgentKit/shell/ShellReviewer.hpp>

#include <algorithm>

namespace AgentKit {

namespace {

using Clearance = ShellActivityEntry::Clearance;
using EngineKit::ChatRole;
using Verdict = GatedAction::Verdict;
using Report = GatedAction::Report;

constexpr std::string_view shellOff = "Shell commands are disabled in this session.";

// One command line of the model, judged by the shell mode, the user's rules
// and saved approvals, the classifier, the judge and the reviewer, with an
// activity entry for every decision.
class CommandLine final : public GatedAction {
 public:
  CommandLine(ToolContext& context, const ToolInvocation::RunCommand& call)
      : context_(context), command_(call.command), cwd_(call.cwd), timeout_(call.timeout) {}

  // Shell mode off, a deny rule and a classifier denial refuse at once, each writing its own
  // denied entry. Whatever remains either sets clearance_ or leaves it empty, and an empty one
  // means the user is asked.
  conc::Task<Verdict> judge(std::size_t) override {
    const auto& c = context_.configuration();
    const std::string& tool = context_.tool();
    if (c.shellMode == ShellMode::off) {
      context_.shellEntry(command_, Clearance::denied, std::string(shellOff));
      co_return Verdict::refused(std::string(shellOff));
    }
    const PermissionPolicy policy = context_.policy();
    rule_ = policy.rule(tool);
    if (rule_ == ToolRule::deny) {
      context_.shellEntry(command_, Clearance::denied, "Your tool rule");
      co_return Verdict::refused(PermissionPolicy::denialMessage(tool));
    }
    // Resolved before classifying, since the classifier and the judge both take the command
    // together with its folder.
    folder_ = context_.files().resolve(cwd_.value_or("."), false);  // its error fails the call

    std::vector<std::string> warnings;
    const CommandVerdict verdict = context_.classifier().classify(command_, folder_);
    if (verdict.kind == CommandVerdict::Kind::deny) {
      const std::string reason = verdict.reasons.empty() ? std::string() : verdict.reasons.front();
      context_.shellEntry(command_, Clearance::denied, reason);
      co_return Verdict::refused(
          reason, AgentSession::errorJSON("Refused: " + reason + " Choose another way that stays inside the project."));
    }
    // Any warning blocks the automatic clearances below, except the one of allow-all mode, and is
    // shown with the question.
    if (verdict.kind == CommandVerdict::Kind::ask) warnings = verdict.reasons;

    std::vector<std::string> patterns = c.savedApprovals;
    patterns.insert(patterns.end(), policy.allowList.begin(), policy.allowList.end());
    const bool saved = context_.classifier().isCovered(command_, patterns);
    const std::optional<CallRisk> risk = context_.risk();

    // With warnings, an allow rule gives no clearance of its own and the shell mode decides
    // instead.
    if (rule_ == ToolRule::allow && warnings.empty()) {
      clearance_ = Cleared(Clearance::toolRule, "Always allowed");
    } else {
      switch (c.shellMode) {
        // Already refused at the top of judge; the case only completes the switch.
        case ShellMode::off: break;
        case ShellMode::ask:
          if (saved && warnings.empty()) {
            clearance_ = Cleared(Clearance::savedApproval, "Matched saved approval");
          } else if (policy.mode == PermissionMode::modelDecides && risk == CallRisk::low && warnings.empty()) {
            // Rests on the low risk alone, so the activity entry carries no reason.
            clearance_ = Cleared(Clearance::judge, std::nullopt);
          }
          break;
        case ShellMode::allowAll: clearance_ = Cleared(Clearance::allowAll, "Allow all mode"); break;
        case ShellMode::autoReview: {
          // In this mode a high risk goes to the user even when a saved approval matches.
          if (risk == CallRisk::high) break;
          if (saved) {
            // A saved approval that comes with warnings ends here too: the user is asked, and
            // neither judge nor reviewer is consulted.
            if (warnings.empty()) clearance_ = Cleared(Clearance::savedApproval, "Matched saved approval");
            break;
          }
          if (!warnings.empty()) break;
          const ShellJudge judge(c.root, SafeRuleSet(c.safeRules));
          // The judge comes first, so the reviewer is awaited only for commands the judge does not
          // allow.
          const ShellJudge::Verdict judged = judge.judge(command_, folder_);
          if (judged.kind == ShellJudge::Verdict::Kind::allow) {
            clearance_ = Cleared(Clearance::judge, judged.reason);
            break;
          }
          // The reviewer sees the user's messages only, not what the assistant or the tools wrote.
          std::vector<std::string> requests;
          for (const auto& message : context_.history())
            if (message.role == ChatRole::user) requests.push_back(message.content);
          const ShellReviewer reviewer(context_.engine(), c.model, std::chrono::seconds(30), c.reviewInstructions,
                                       c.clock);
          const ShellReviewer::ReviewResult review = co_await reviewer.review(command_, judged.capability, requests);
          if (review.decision == ShellReviewer::Decision::allow) {
            clearance_ = Cleared(Clearance::reviewer, review.reason);
            break;
          }
          // The reviewer cannot refuse a command. Anything but allow turns into a warning on the
          // question to the user, with the judge's reason standing in when the reviewer gave none.
          warnings.push_back(
              std::string(review.decision == ShellReviewer::Decision::ask ? "Reviewer note: " : "Reviewer flagged: ") +
              (review.reason.empty() ? judged.reason : review.reason));
          break;
        }
      }
    }

    // An ask rule outranks a clearance: in allow-all mode the user is still asked, and approved
    // then logs the clearance's reason with the user's answer.
    if (clearance_ && rule_ != ToolRule::ask) co_return Verdict::cleared();
    co_return Verdict::asking(PendingAction::Command{command_, folder_.relative.empty() ? "." : folder_.relative},
                              std::move(warnings));
  }
  // Relies on judge, which returns a cleared verdict only when clearance_ is set.
  void cleared(std::size_t) override { context_.shellEntry(command_, clearance_->first, clearance_->second); }
  void approved(std::size_t, ApprovalAnswer) override {
    context_.shellEntry(command_, Clearance::user, clearance_ ? clearance_->second : std::nullopt);
  }
  std::string skipped(std::size_t) override {
    context_.shellEntry(command_, Clearance::skipped, std::nullopt);
    return "The user skipped this command; it was not run. Don't retry it unchanged.";
  }
  // The command runs in the runner's sandbox; the snapshot is what its
  // changes to the project are found and recorded from.
  void prepare() override { snapshot_ = snapshotBeforeCommand(); }
  conc::Task<Report> run() override {
    const auto& c = context_.configuration();
    // Without a timeout the command gets 120 seconds, and 0 or less becomes 1. The configured
    // maximum wins over a longer wish: 600 under a maximum of 300 gives 300.
    const std::chrono::duration<double> limit = std::min<std::chrono::duration<double>>(
        std::chrono::seconds(std::max<std::int64_t>(1, timeout_.value_or(120))), c.maxCommandTimeout);
    const CommandResult result = co_await context_.runCommand(command_, folder_.url, limit);
    // Comes before the check of the ending, so the snapshot's folder is also removed when the
    // command failed to start.
    const std::vector<std::string> changed = recordCommandChanges(std::move(snapshot_));
    if (result.ending.kind == sys::ProcessEnding::Kind::failedToStart)
      co_return Report::failed(result.ending.message, AgentSession::errorJSON(toolText(result)));
    std::string text = context_.commandText(result);
    if (!changed.empty()) text += "\nFiles changed by this command: " + listedNames(changed, 10);
    co_return Report::done(std::move(text));
  }

 private:
  // An automatic clearance with its reason.
  using Cleared = std::pair<Clearance, std::optional<std::string>>;

  // Returns nothing when there is no checkpoint store, when checkpoints for commands are off or
  // when the folder cannot be created. The command still runs then, but its changes are neither
  // listed nor recorded. The random part of the name keeps the folders of different commands
  // apart.
  std::optional<CommandSnapshot> snapshotBeforeCommand() const {
    const auto& checkpoints = context_.checkpoints();
    if (!checkpoints || !context_.configuration().checkpointCommands) return std::nullopt;
    const std::filesystem::path folder =
        checkpoints->directory() / (".pending-" + OrvaneCore::UUID::random().uuidString());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::nullopt;
    return CommandSnapshot::capture(
        context_.files(), folder,
        CommandSnapshot::Limits{.maxFiles = 4000, .maxFileBytes = 2 * 1024 * 1024, .maxBytes = 100 * 1024 * 1024});
  }

  std::vector<std::string> recordCommandChanges(std::optional<CommandSnapshot> snapshot) const {
    if (!snapshot) return {};
    const auto& checkpoints = context_.checkpoints();
    const std::vector<CommandSnapshot::Change> changes = snapshot->changes(context_.files());
    std::optional<std::int64_t> checkpoint;
    // The turn's checkpoint is requested only if the command changed something. If that request
    // throws, recording stops but the changed paths are still returned.
    bool recording = !changes.empty() && checkpoints;
    if (recording) {
      try {
        checkpoint = context_.turnCheckpoint();
      } catch (const std::exception&) {
        recording = false;
      }
    }
    std::vector<std::string> paths;
    for (const CommandSnapshot::Change& change : changes) {
      paths.push_back(change.relPath);
      // The path is already in the list at this point, so the reply names the file even when it is
      // not recorded.
      if (!recording || !checkpoint) continue;
      try {
        // The checkpoint keeps a file's oldest before-image of the turn.
        checkpoints->record(change.relPath, *checkpoint, change.before, change.mode);
      } catch (const std::exception& error) {
        // One file that cannot be recorded is reported and the loop goes on with the next.
        context_.emit(AgentEvents::UndoUnavailable{change.relPath, error.what()});
      }
      context_.recordAfter(checkpoint, change.relPath);
    }
    std::error_code ignored;
    // A failure to remove the folder is dropped and does not affect the command's result.
    std::filesystem::remove_all(snapshot->folder, ignored);
    return paths;
  }

  ToolContext& context_;
  const std::string command_;
  const std::optional<std::string> cwd_;
  const std::optional<std::int64_t> timeout_;
  std::optional<ToolRule> rule_;
  ResolvedPath folder_;
  // Empty until judge finds a ground to run the command without asking.
  std::optional<Cleared> clearance_;
  // Filled by prepare and moved out by run, so it serves one run.
  std::optional<CommandSnapshot> snapshot_;
};

}  // namespace

std::span<const AgentTool::Entry> ShellTool::entries() const {
  static constexpr Entry table[] = {{AgentToolName::runCommand, {.asksItself = true}}};
  return table;
}

conc::Task<std::string> ShellTool::run(ToolContext& context) const {
  // The action lives in this coroutine's frame, which keeps it alive until the awaited flow is
  // done with the reference.
  CommandLine command(context, context.arguments<ToolInvocation::RunCommand>());
  co_return co_await ApprovalFlow::run(context, command);
}

}  // namespace AgentKit
