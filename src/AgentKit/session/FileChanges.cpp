// Changes of project files by the agent's file tools: asking the user, the
// turn's checkpoint opened by the first change, recording every file before
// and after it changes, and a patch applied as one unit.
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/session/AgentSession.hpp>

#include <conc/TaskHandle.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace AgentKit {

using EngineKit::ChatToolCall;

namespace {

// A write that follows its visible write and is never asked about.
bool isHiddenWrite(const PlannedWrite& write) { return write.isMoveSource || write.inFolderMove; }

// Gives the moved file the permission bits of its source; best effort.
void keepMovedPermissions(const FileTools& tools, const PlannedWrite& write) {
  // A failed lookup leaves the target with the mode it was written with; the move itself still
  // counts as done.
  try {
    const ResolvedPath source = tools.root().resolve(*write.movedFrom, false);
    // The source must still be on disk here. The mask 07777 used below carries the set-user,
    // set-group and sticky bits along with the ordinary permissions.
    struct stat st {};
    if (::stat(source.url.c_str(), &st) != 0) return;
    const ResolvedPath target = tools.root().resolve(write.path.relative, true);
    (void)::chmod(target.url.c_str(), st.st_mode & 07777);
  } catch (const std::exception&) {}
}

// Removes the source folder of a folder move once nothing is left in it.
void removeEmptiedFolder(const FileTools& tools, const FolderMove& move) {
  try {
    const ResolvedPath folder = tools.root().resolve(move.from, false);
    // An empty relative path is the project root itself, which must not be removed even when a
    // move has emptied it.
    if (folder.relative.empty() || !std::filesystem::is_directory(folder.url)) return;
    (void)tools.removeFolderIfEmpty(folder.relative);
  } catch (const std::exception&) {}
}

// The missing side tells the kind of change: no new content is a deletion, and neither old content
// nor a move source is a creation, such as "Created src/a.cpp (+12)". Edits and moves use their
// own summary.
std::string patchLine(const PlannedWrite& write) {
  if (!write.new_) return "Deleted " + write.path.relative;
  if (write.old || write.movedFrom) return write.summary;
  return "Created " + write.path.relative + " (+" + std::to_string(write.diff.addedCount()) + ")";
}

}  // namespace

// Announces the question, waits for the approver and adds the waiting time to the caller's total.
// Callers go ahead on any answer but skip, so alwaysAllow also approves the call at hand.
conc::Task<ApprovalAnswer> AgentSession::requestApproval(PendingAction action, std::string tool,
                                                         conc::Duration& paused) {
  action.tool = tool;
  emit(AgentEvents::AwaitingApproval{action});
  const conc::Instant asked = clock().now();
  // Starts as skip, so a cancelled task or a session without an approver ends as a refusal to go
  // ahead, not as consent.
  ApprovalAnswer answer = ApprovalAnswer::skip;
  if (!co_await conc::isCancelled() && approver_) {
    try {
      // The user answers while the session serves other requests.
      auto child = co_await conc::spawnChild(conc::globalExecutor(), approver_(std::move(action)));
      answer = co_await child;
    } catch (const std::exception&) {
      // An approver that fails or is stopped has not agreed to anything.
      answer = ApprovalAnswer::skip;
    }
  }
  // Added rather than assigned, because one call may ask several times, as a patch of many files
  // does.
  paused += clock().now() - asked;
  // Remembered under the tool's name, not the file or arguments of this call.
  if (answer == ApprovalAnswer::alwaysAllow) allowedTools_.insert(tool);
  co_return answer;
}

// Gives the checkpoint that changes are recorded under: the turn's own if it has one, else the
// shared one, else a new one. Without a store the result is empty and changes go ahead unrecorded.
// Callers must ask for it before their first write, since a failure here reports that nothing was
// changed.
std::optional<std::int64_t> AgentSession::ensureTurnCheckpoint() {
  if (!checkpoints_) return std::nullopt;
  if (counters_.turnCheckpoint) return counters_.turnCheckpoint;
  if (sharedCheckpoint_) return sharedCheckpoint_;
  std::int64_t seq = 0;
  try {
    seq = checkpoints_->begin("Before turn " + std::to_string(counters_.turnNumber));
  } catch (const std::exception& error) {
    // The turn's checkpoint stays absent, so the next change tries again.
    throw ToolCallError(std::string("Could not save a checkpoint before changing files (") + error.what() +
                        "); nothing was changed.");
  }
  // Set before pruning, so trouble with old checkpoints doesn't cost the turn its new one. Later
  // changes in the turn find it here and send no second event.
  counters_.turnCheckpoint = seq;
  try {
    checkpoints_->prune();
  } catch (const std::exception&) {}
  emit(AgentEvents::Checkpoint{seq});
  return seq;
}

// Settles a change without asking anyone. Deny comes first and wins over all else; a destructive
// change is asked about even under an allow rule; without a rule the mode decides.
AgentSession::ChangeDecision AgentSession::decideChange(const std::string& tool, ToolClass toolClass) const {
  const PermissionPolicy policy = effectivePolicyNow();
  const std::optional<ToolRule> rule = policy.rule(tool);
  const bool destructive = toolClass == ToolClass::writeDestructive;
  ChangeDecision decision = ChangeDecision::ask;
  if (rule == ToolRule::deny) {
    decision = ChangeDecision::refuse;
  } else if (rule == ToolRule::ask || destructive) {
    decision = ChangeDecision::ask;
  } else if (rule == ToolRule::allow) {
    decision = ChangeDecision::apply;
  } else {
    // Reached with no rule and an ordinary edit: ask mode asks, and the other modes apply at once.
    decision = policy.mode == PermissionMode::ask ? ChangeDecision::ask : ChangeDecision::apply;
  }
  // "Approve all" covers the ordinary edits of the turn, never deletions or
  // a tool the user wants to be asked about.
  if (decision == ChangeDecision::ask && !destructive && approveAllEdits_ && rule != ToolRule::ask)
    decision = ChangeDecision::apply;
  return decision;
}

// Has to run before the write, or the checkpoint would capture the new content. A failed capture
// doesn't stop the change; the user is told that this file can't be undone.
void AgentSession::recordBefore(std::optional<std::int64_t> checkpoint, const std::string& relative) {
  if (!checkpoint) return;
  try {
    checkpoints_->capture(relative, *checkpoint);
  } catch (const std::exception& error) {
    emit(AgentEvents::UndoUnavailable{relative, error.what()});
  }
}

// The counterpart, run once the write has succeeded. A failure is left silent, as the change is
// already on disk.
void AgentSession::recordAfter(std::optional<std::int64_t> checkpoint, const std::string& relative) {
  if (!checkpoint) return;
  try {
    checkpoints_->recordAfter(relative, *checkpoint);
  } catch (const std::exception&) {}
}

conc::Task<std::string> AgentSession::applyPlannedWrite(ChatToolCall call, PlannedWrite write, ToolClass toolClass,
                                                        std::optional<CallRisk>, conc::Duration& paused) {
  // The call parsed as a built-in tool, so its trimmed name is the wire name.
  const std::string tool(DefinitionText::trimSpacesAndTabs(call.function.name));
  // Refers into the write held by this coroutine, so it stays valid while the approval is awaited.
  const std::string& relative = write.path.relative;
  switch (decideChange(tool, toolClass)) {
    case ChangeDecision::refuse: co_return refuse(call.id, tool, PermissionPolicy::denialMessage(tool));
    case ChangeDecision::ask: {
      // The action takes a copy of the write, because the original is still needed to apply the
      // change after the answer.
      PendingAction action{.callID = call.id, .kind = write, .warnings = {}, .origin = std::nullopt, .tool = {}};
      const ApprovalAnswer answer = co_await requestApproval(std::move(action), tool, paused);
      if (answer == ApprovalAnswer::skip)
        co_return skip(call, tool,
                       "The user skipped this change; " + relative + " was not modified. Don't retry it unchanged.");
      // Later edits of the turn then pass decideChange without a question, while deletions and
      // tools under an ask rule are still asked about.
      if (answer == ApprovalAnswer::approveAll) approveAllEdits_ = true;
      break;
    }
    case ChangeDecision::apply: break;
  }
  // The user may have stopped the turn while the question was open, and nothing has been written
  // up to here.
  if (co_await conc::isCancelled()) co_return skip(call, tool, "Not applied: the user stopped the turn.");
  // Checkpoint, capture, write, record: the order matters. An exception from the checkpoint leaves
  // the file untouched, and one from the write skips the final record.
  const std::optional<std::int64_t> checkpoint = ensureTurnCheckpoint();
  recordBefore(checkpoint, relative);
  tools_.apply(write);
  recordAfter(checkpoint, relative);
  co_return succeed(call, tool, write.summary);
}

// Works in phases: settle every visible change, check all files, write them in order, tidy moved
// folders, then report. No file is touched until the first two phases have passed for the whole
// patch.
conc::Task<std::string> AgentSession::applyPlannedWrites(ChatToolCall call, std::vector<PlannedWrite> writes,
                                                         conc::Duration& paused) {
  const std::string tool = "apply_patch";
  for (const PlannedWrite& write : writes) {
    if (isHiddenWrite(write)) continue;
    // A write without new content is a deletion, so it is asked about even after "approve all" or
    // under an allow rule.
    const ToolClass toolClass = write.new_ ? ToolClass::write : ToolClass::writeDestructive;
    switch (decideChange(tool, toolClass)) {
      // One refused change ends the whole patch. The event carries the bare reason, while the
      // model is also told that nothing was changed.
      case ChangeDecision::refuse: {
        const std::string text = PermissionPolicy::denialMessage(tool);
        emit(AgentEvents::ToolResult{call.id, tool, ToolOutcome::refused(text)});
        co_return errorJSON("Refused: " + text + " Nothing was changed.");
      }
      case ChangeDecision::ask: {
        PendingAction action{.callID = call.id, .kind = write, .warnings = {}, .origin = std::nullopt, .tool = {}};
        const ApprovalAnswer answer = co_await requestApproval(std::move(action), tool, paused);
        // Earlier changes of the patch may have been approved already, but none is written yet, so
        // leaving out the whole patch needs no undoing.
        if (answer == ApprovalAnswer::skip)
          co_return skip(call, tool,
                         "The user skipped the change to " + write.path.relative +
                             ", so the whole patch was left out; no file was modified. Don't retry it unchanged.");
        // On an ordinary change this spares the questions for the patch's remaining ordinary
        // changes too, unless a rule demands asking. On a deletion it approves that deletion
        // alone.
        if (answer == ApprovalAnswer::approveAll && write.new_) approveAllEdits_ = true;
        break;
      }
      case ChangeDecision::apply: break;
    }
  }
  if (co_await conc::isCancelled()) co_return skip(call, tool, "Not applied: the user stopped the turn.");

  // Every file must still be as planned before the first one is written.
  for (const PlannedWrite& write : writes) {
    try {
      // Files may have changed while the user was answering. Hidden writes are checked as well.
      tools_.checkUnchanged(write);
    } catch (const ToolCallError& error) {
      throw ToolCallError(error.message() + " Nothing was changed.");
    }
  }
  const std::optional<std::int64_t> checkpoint = ensureTurnCheckpoint();
  // Paths written so far, in order, so that a failure halfway can name them.
  std::vector<std::string> applied;
  for (const PlannedWrite& write : writes) {
    const std::string& relative = write.path.relative;
    recordBefore(checkpoint, relative);
    try {
      tools_.apply(write);
    } catch (const ToolCallError& error) {
      // Files already written stay as they are, and the model must know which. If the third write
      // fails after a.cpp and b.cpp, the message says "Already changed: a.cpp, b.cpp; the rest of
      // the patch was not applied."
      std::string message = error.message() + " ";
      if (applied.empty()) {
        message += "Nothing was changed.";
      } else {
        std::string list;
        for (const auto& path : applied) list += (list.empty() ? "" : ", ") + path;
        message += "Already changed: " + list + "; the rest of the patch was not applied.";
      }
      throw ToolCallError(message);
    }
    // Done right after the target is written, while the write of the move's source is still to
    // come and its permissions can be read.
    if (write.movedFrom) keepMovedPermissions(tools_, write);
    recordAfter(checkpoint, relative);
    applied.push_back(relative);
  }
  // Waits for all writes, because a moved folder becomes empty once the last of its files has
  // gone.
  for (const PlannedWrite& write : writes) {
    if (write.folderMove) removeEmptiedFolder(tools_, *write.folderMove);
  }

  std::vector<std::string> lines;
  for (const PlannedWrite& write : writes) {
    // A moved file counts once: its hidden source write adds no line.
    if (!isHiddenWrite(write)) lines.push_back(patchLine(write));
  }
  std::string result;
  // A single visible change answers with its own line; three give "Patched 3 files:" followed by a
  // line for each.
  if (lines.size() == 1) {
    result = lines.front();
  } else {
    result = "Patched " + std::to_string(lines.size()) + " files:";
    for (const auto& line : lines) result += "\n" + line;
  }
  co_return succeed(call, tool, std::move(result));
}

}  // namespace AgentKit
