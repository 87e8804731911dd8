// The run_command and git_commit tools: the gates a command passes (shell
// mode, rules, the classifier, saved approvals, the judge and the reviewer,
// the user), an activity entry for every decision, the run in a task of its
// own with streamed output, and the files a command changed recorded into
// the turn's checkpoint.
#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/project/SecretFiles.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/shell/SafeRuleSet.hpp>
#include <AgentKit/shell/ShellJudge.hpp>
#include <AgentKit/shell/ShellReviewer.hpp>

#include <OrvaneCore/TextUnits.hpp>

#include <conc/TaskHandle.hpp>

#include <algorithm>

namespace AgentKit {

using Clearance = ShellActivityEntry::Clearance;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;

namespace {

constexpr std::string_view shellOff = "Shell commands are disabled in this session.";
constexpr std::string_view notRun = "Not run: the user stopped the turn.";

// "a, b and N more" of the first `shown` items.
std::string listed(const std::vector<std::string>& items, std::size_t shown) {
  // With shown at 10, twelve items give ten names and "and 2 more"; exactly ten items give no
  // tail.
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) text += (i ? ", " : "") + items[i];
  if (items.size() > shown) text += " and " + std::to_string(items.size() - shown) + " more";
  return text;
}

// Adds the sandbox's hint on a line of its own. Without a sandbox, or when it has no hint for this
// result, the text comes back unchanged.
std::string withSandboxNote(std::string text, const CommandRunner& runner, const CommandResult& result) {
  if (runner.sandbox) {
    if (auto note = runner.sandbox->hint(result)) text += "\n" + *note;
  }
  return text;
}

}  // namespace

// Only emits an event and stores nothing. Each entry gets a fresh random id, so two runs of the
// same command stay separate entries.
void AgentSession::shellEntry(const std::string& command, Clearance clearance,
                              std::optional<std::string> reason) const {
  emit(AgentEvents::ShellActivity{ShellActivityEntry{.id = OrvaneCore::UUID::random(),
                                                     .command = command,
                                                     .clearance = clearance,
                                                     .reason = std::move(reason),
                                                     .timestamp = std::chrono::system_clock::now()}});
}

// Refusals come first, then the search for an automatic clearance, and the user is asked when none
// is found or a rule demands it. Refusals and skips are returned as text for the tool message, not
// thrown. The paused argument is handed to requestApproval.
conc::Task<std::string> AgentSession::runCommand(const ChatToolCall& call, std::string command,
                                                 std::optional<std::string> cwd, std::optional<std::int64_t> timeout,
                                                 std::optional<CallRisk> risk, conc::Duration& paused) {
  const auto& c = configuration_;
  const std::string tool = "run_command";
  if (c.shellMode == ShellMode::off) {
    shellEntry(command, Clearance::denied, std::string(shellOff));
    co_return refuse(call.id, tool, std::string(shellOff));
  }
  // Taken once, so that the rule and the allow list used further down come from the same policy.
  const PermissionPolicy policy = effectivePolicyNow();
  const std::optional<ToolRule> rule = policy.rule(tool);
  if (rule == ToolRule::deny) {
    shellEntry(command, Clearance::denied, "Your tool rule");
    co_return refuse(call.id, tool, PermissionPolicy::denialMessage(tool));
  }
  const ResolvedPath folder = tools_.resolve(cwd.value_or("."), false);  // its error fails the call

  std::vector<std::string> warnings;
  const CommandVerdict verdict = classifier_.classify(command, folder);
  // This returns before allow rules, saved approvals and the shell mode are looked at, so none of
  // them can let a denied command through.
  if (verdict.kind == CommandVerdict::Kind::deny) {
    const std::string reason = verdict.reasons.empty() ? std::string() : verdict.reasons.front();
    shellEntry(command, Clearance::denied, reason);
    emit(AgentEvents::ToolResult{call.id, tool, ToolOutcome::refused(reason)});
    co_return errorJSON("Refused: " + reason + " Choose another way that stays inside the project.");
  }
  // From here on, a non-empty warnings list blocks each automatic clearance except that of the
  // allow-all mode, and it is shown to the user if approval is asked for.
  if (verdict.kind == CommandVerdict::Kind::ask) warnings = verdict.reasons;

  // The session's saved approvals and the policy's allow list are matched as one set of patterns.
  std::vector<std::string> patterns = c.savedApprovals;
  patterns.insert(patterns.end(), policy.allowList.begin(), policy.allowList.end());
  const bool saved = classifier_.isCovered(command, patterns);

  // An automatic clearance with its reason, or nothing: ask.
  using Cleared = std::pair<Clearance, std::optional<std::string>>;
  std::optional<Cleared> clearance;
  // An allow rule does not cover a command with warnings; such a command goes on to the switch,
  // where the shell mode decides.
  if (rule == ToolRule::allow && warnings.empty()) {
    clearance = Cleared(Clearance::toolRule, "Always allowed");
  } else {
    switch (c.shellMode) {
      // Already refused at the top of the method; the case only completes the switch.
      case ShellMode::off: break;
      case ShellMode::ask:
        if (saved && warnings.empty()) {
          // A saved approval is tried first. The second way needs the model-decides mode and a
          // risk of low; a call that states no risk does not compare equal to low, so the user is
          // asked.
          clearance = Cleared(Clearance::savedApproval, "Matched saved approval");
        } else if (policy.mode == PermissionMode::modelDecides && risk == CallRisk::low && warnings.empty()) {
          clearance = Cleared(Clearance::judge, std::nullopt);
        }
        break;
      // The one mode that clears a command despite its warnings. A deny rule or a deny verdict has
      // already returned by now, and an ask rule still leads to the user below.
      case ShellMode::allowAll: clearance = Cleared(Clearance::allowAll, "Allow all mode"); break;
      case ShellMode::autoReview: {
        // A command marked as high risk goes straight to the user, even when a saved approval
        // matches it.
        if (risk == CallRisk::high) break;
        if (saved) {
          if (warnings.empty()) clearance = Cleared(Clearance::savedApproval, "Matched saved approval");
          // The break stands outside the inner test on purpose: a saved command with warnings goes
          // to the user without consulting the judge or the reviewer.
          break;
        }
        if (!warnings.empty()) break;
        // The judge answers directly, while the reviewer has to be awaited and is given the engine
        // and the model. It is therefore asked only about commands the judge did not allow.
        const ShellJudge judge(c.root, SafeRuleSet(c.safeRules));
        const ShellJudge::Verdict judged = judge.judge(command, folder);
        if (judged.kind == ShellJudge::Verdict::Kind::allow) {
          clearance = Cleared(Clearance::judge, judged.reason);
          break;
        }
        // The reviewer sees the user's messages of the history, not the assistant's replies or
        // tool results.
        std::vector<std::string> requests;
        for (const auto& message : history_)
          if (message.role == ChatRole::user) requests.push_back(message.content);
        const ShellReviewer reviewer(engine_, c.model, std::chrono::seconds(30), c.reviewInstructions, c.clock);
        const ShellReviewer::ReviewResult review = co_await reviewer.review(command, judged.capability, requests);
        if (review.decision == ShellReviewer::Decision::allow) {
          clearance = Cleared(Clearance::reviewer, review.reason);
          break;
        }
        // A reviewer that does not allow the command does not refuse it either: its doubt becomes
        // a warning in the approval request. If it gave no reason, the judge's reason is used, so
        // the note is not left bare.
        warnings.push_back(
            std::string(review.decision == ShellReviewer::Decision::ask ? "Reviewer note: " : "Reviewer flagged: ") +
            (review.reason.empty() ? judged.reason : review.reason));
        break;
      }
    }
  }

  // An ask rule wins over any automatic clearance, so in allow-all mode the user is still asked
  // when the rule for this tool is ask.
  if (clearance && rule != ToolRule::ask) {
    shellEntry(command, clearance->first, clearance->second);
  } else {
    PendingAction action{.callID = call.id,
                         .kind = PendingAction::Command{command, folder.relative.empty() ? "." : folder.relative},
                         .warnings = warnings,
                         .origin = std::nullopt,
                         .tool = {}};
    // Any answer other than skip lets the command run.
    if (co_await requestApproval(std::move(action), tool, paused) == ApprovalAnswer::skip) {
      shellEntry(command, Clearance::skipped, std::nullopt);
      co_return skip(call, tool, "The user skipped this command; it was not run. Don't retry it unchanged.");
    }
    // When an ask rule overrode a clearance, its reason is kept in the entry, for example "Matched
    // saved approval".
    shellEntry(command, Clearance::user, clearance ? clearance->second : std::nullopt);
  }

  // The turn may have been stopped while the approval or the review was awaited, so this is
  // checked once more before anything starts.
  if (co_await conc::isCancelled()) co_return skip(call, tool, std::string(notRun));
  // The timeout defaults to 120 seconds, is raised to at least 1 and is capped by the configured
  // maximum. With a maximum of 300, a request for 0 gives 1 second and one for 600 gives 300.
  const std::chrono::duration<double> limit = std::min<std::chrono::duration<double>>(
      std::chrono::seconds(std::max<std::int64_t>(1, timeout.value_or(120))), c.maxCommandTimeout);
  std::optional<CommandSnapshot> snapshot = snapshotBeforeCommand();
  const CommandResult result = co_await runShell(call, command, folder.url, limit);
  // Runs before the result is examined, so that files changed by a command that ended badly are
  // recorded too.
  const std::vector<std::string> changed = recordCommandChanges(std::move(snapshot));
  // Only a command that could not start is reported as failed. A non-zero exit goes on to succeed
  // with its output as text, unlike in commitChanges, where it is an error.
  if (result.ending.kind == sys::ProcessEnding::Kind::failedToStart) {
    emit(AgentEvents::ToolResult{call.id, tool, ToolOutcome::failed(result.ending.message)});
    co_return errorJSON(toolText(result));
  }
  std::string text = withSandboxNote(toolText(result), c.runner, result);
  if (!changed.empty()) text += "\nFiles changed by this command: " + listed(changed, 10);
  co_return succeed(call, tool, std::move(text));
}

conc::Task<CommandResult> AgentSession::runShell(const ChatToolCall& call, std::string command,
                                                 std::filesystem::path folder, std::chrono::duration<double> timeout) {
  // Captures copies of the sink and the call id, so output can still be delivered without touching
  // the call or the session.
  auto output = [sink = onEvent_, id = call.id](const std::string& piece) {
    if (sink) sink(AgentEvents::CommandOutput{id, piece});
  };
  // A child of the current task: cancelling the turn cancels the command,
  // and so does the session's stop through commandTask_.
  auto handle = co_await conc::spawnChild(
      conc::globalExecutor(), configuration_.runner.run(std::move(command), std::move(folder), timeout, output));
  // Set before the await, because a stop that arrives while the command runs can reach it only
  // through this member; it is cleared once the command has ended.
  commandTask_ = handle;
  CommandResult result = co_await handle;
  commandTask_.reset();
  co_return result;
}

// Returns nothing when there is no checkpoint store, the setting is off or the folder cannot be
// created. The command then still runs, but its changes are neither recorded nor listed.
std::optional<CommandSnapshot> AgentSession::snapshotBeforeCommand() {
  if (!checkpoints_ || !configuration_.checkpointCommands) return std::nullopt;
  // The random suffix gives each command a folder of its own inside the checkpoint directory.
  const std::filesystem::path folder =
      checkpoints_->directory() / (".pending-" + OrvaneCore::UUID::random().uuidString());
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::nullopt;
  // The limits are 4000 files, 2 MiB (2,097,152 bytes) for one file and 100 MiB in total.
  return CommandSnapshot::capture(
      tools_, folder,
      CommandSnapshot::Limits{.maxFiles = 4000, .maxFileBytes = 2 * 1024 * 1024, .maxBytes = 100 * 1024 * 1024});
}

// Compares the project with the snapshot, records the before-images in the turn's checkpoint and
// returns the changed paths. The paths are returned even if recording fails, so the answer can
// still list them.
std::vector<std::string> AgentSession::recordCommandChanges(std::optional<CommandSnapshot> snapshot) {
  if (!snapshot) return {};
  const std::vector<CommandSnapshot::Change> changes = snapshot->changes(tools_);
  std::optional<std::int64_t> checkpoint;
  // A checkpoint is asked for only when something changed, so a command that merely reads does not
  // cause one to be made.
  bool recording = !changes.empty() && checkpoints_;
  if (recording) {
    try {
      checkpoint = ensureTurnCheckpoint();
    } catch (const std::exception&) {
      recording = false;
    }
  }
  std::vector<std::string> paths;
  for (const CommandSnapshot::Change& change : changes) {
    paths.push_back(change.relPath);
    if (!recording || !checkpoint) continue;
    try {
      // The checkpoint keeps a file's oldest before-image of the turn.
      checkpoints_->record(change.relPath, *checkpoint, change.before, change.mode);
    } catch (const std::exception& error) {
      // A file that cannot be recorded is reported by itself, and the loop goes on with the
      // remaining ones.
      emit(AgentEvents::UndoUnavailable{change.relPath, error.what()});
    }
    recordAfter(checkpoint, change.relPath);
  }
  std::error_code ignored;
  // Done last, once the changes have been compared and recorded. The error code overload keeps a
  // failed removal from throwing away the list of paths.
  std::filesystem::remove_all(snapshot->folder, ignored);
  return paths;
}

// Works out which changed files the commit would take, refuses if secrets are among them, gets
// clearance and then runs git through runShell. Policy refusals are returned as text, while a
// missing repository, an empty selection or a failed commit throws ToolCallError.
conc::Task<std::string> AgentSession::commitChanges(const ChatToolCall& call, std::string message,
                                                    std::vector<std::string> paths, conc::Duration& paused) {
  const auto& c = configuration_;
  const std::string tool = "git_commit";
  if (c.shellMode == ShellMode::off)
    co_return refuse(call.id, tool,
                     "Shell commands are disabled in this session, and a commit runs the repository's hooks.");
  const std::optional<ToolRule> rule = effectivePolicyNow().rule(tool);
  if (rule == ToolRule::deny) co_return refuse(call.id, tool, PermissionPolicy::denialMessage(tool));

  std::vector<std::string> given;
  for (const std::string& path : paths) {
    const ResolvedPath resolved = tools_.resolve(path, false);
    // An empty relative path stands for the project folder itself and is written as ".", which the
    // test below relies on.
    given.push_back(resolved.relative.empty() ? "." : resolved.relative);
  }
  const std::optional<std::vector<std::string>> changed = co_await git_.changedFiles();
  // No value means that git gave no answer; an empty list is a clean working tree and is handled
  // further down.
  if (!changed) throw ToolCallError("This project is not a git repository (or git timed out).");
  std::vector<std::string> files;
  // Without paths, or with "." among them, all changed files count.
  const bool narrowed = !given.empty() && std::find(given.begin(), given.end(), ".") == given.end();
  for (const std::string& file : *changed) {
    const bool kept = !narrowed || std::any_of(given.begin(), given.end(), [&](const std::string& g) {
      // The added slash keeps "src" from matching "src2/a.cpp", while "src/a.cpp" still matches.
      // The comparison with g itself covers a path that names a single file.
      const std::string folder = g.ends_with("/") ? g : g + "/";
      return file == g || file.starts_with(folder);
    });
    if (kept) files.push_back(file);
  }
  if (files.empty())
    throw ToolCallError(given.empty() ? "Nothing to commit: the working tree is clean."
                                      : "Nothing to commit: none of the given paths has changes.");
  // Checked against the selected files and ahead of any clearance, so neither an allow rule nor
  // the allow-all mode gets past it. The message names at most five files.
  if (c.protectSecrets) {
    std::vector<std::string> secrets;
    for (const std::string& file : files)
      if (SecretFiles::isSecret(file)) secrets.push_back(file);
    if (!secrets.empty()) {
      const bool one = secrets.size() == 1;
      std::string names;
      for (std::size_t i = 0; i < secrets.size() && i < 5; ++i) names += (i ? ", " : "") + secrets[i];
      const std::string pronoun = one ? "it" : "them";
      co_return refuse(call.id, tool,
                       names + " usually hold" + (one ? "s" : "") +
                           " secrets and would be committed. Pass 'paths' without " + pronoun + ", or add " + pronoun +
                           " to .gitignore first.");
    }
  }
  // The same string is logged, shown for approval and run, so the user agrees to exactly what is
  // executed.
  const std::string command = GitInfo::commitCommand(message, given);
  const std::string count = std::to_string(files.size()) + " file" + (files.size() == 1 ? "" : "s");

  if (rule == ToolRule::allow) {
    shellEntry(command, Clearance::toolRule, "Always allowed");
  } else if (!rule && c.shellMode == ShellMode::allowAll) {
    shellEntry(command, Clearance::allowAll, "Allow all mode");
  } else {
    PendingAction action{.callID = call.id,
                         .kind = PendingAction::Command{command, "."},
                         .warnings = {"Commits " + count + ": " + listed(files, 12)},
                         .origin = std::nullopt,
                         .tool = {}};
    if (co_await requestApproval(std::move(action), tool, paused) == ApprovalAnswer::skip) {
      shellEntry(command, Clearance::skipped, std::nullopt);
      co_return skip(call, tool, "The user skipped this commit; nothing was committed. Don't retry it unchanged.");
    }
    shellEntry(command, Clearance::user, std::nullopt);
  }

  if (co_await conc::isCancelled()) co_return skip(call, tool, std::string(notRun));
  // A commit takes no timeout from the call: it gets 120 seconds, or the configured maximum if
  // that is shorter.
  const std::chrono::duration<double> limit =
      std::min<std::chrono::duration<double>>(c.maxCommandTimeout, std::chrono::seconds(120));
  // Runs in the project root, because the paths in the command were made relative above.
  const CommandResult result = co_await runShell(call, command, c.root.url(), limit);
  if (result.ending != sys::ProcessEnding::exited(0))
    throw ToolCallError(withSandboxNote("The commit did not go through. " + toolText(result), c.runner, result));
  std::vector<std::string> logArguments{"log", "--no-color", "--oneline", "-n", "1"};
  // The commit already exists at this point, so a log that is missing or empty only leads to the
  // placeholder summary and does not turn success into failure.
  const std::optional<std::string> log = co_await git_.run(std::move(logArguments));
  std::string summary = log ? std::string(OrvaneCore::TextUnits::trimmed(*log)) : std::string();
  if (summary.empty()) summary = "(commit made)";
  co_return succeed(call, tool, "Committed " + count + ": " + summary);
}

}  // namespace AgentKit
