// Changes go through the approval flow: a file change is asked about as the
// user's rules and permission mode say, a patch file by file and applied as
// one unit; the turn's checkpoint keeps every changed file before and after.
#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/handlers/ApprovalFlow.hpp>
#include <AgentKit/handlers/ToolGroups.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace AgentKit {

namespace {

using Verdict = GatedAction::Verdict;
using Report = GatedAction::Report;

// Shared by the single change and the patch; true for both because the stop is checked before
// prepare and run.
constexpr std::string_view notApplied = "Not applied: the user stopped the turn.";

// A write that follows its visible write and is never asked about.
bool isHiddenWrite(const PlannedWrite& write) { return write.isMoveSource || write.inFolderMove; }

// Gives the moved file the permission bits of its source; best effort.
void keepMovedPermissions(const FileTools& tools, const PlannedWrite& write) {
  try {
    const ResolvedPath source = tools.root().resolve(*write.movedFrom, false);
    struct stat st {};
    // The source must still exist at this point. If it is already gone, the moved file simply
    // keeps the mode it was written with.
    if (::stat(source.url.c_str(), &st) != 0) return;
    // st_mode also holds the file type, which the mask below removes: 0100755 & 07777 gives 0755.
    const ResolvedPath target = tools.root().resolve(write.path.relative, true);
    (void)::chmod(target.url.c_str(), st.st_mode & 07777);
  } catch (const std::exception&) {}
}

// Removes the source folder of a folder move once nothing is left in it.
void removeEmptiedFolder(const FileTools& tools, const FolderMove& move) {
  try {
    const ResolvedPath folder = tools.root().resolve(move.from, false);
    // An empty relative path would be the project folder itself, which must never be removed.
    if (folder.relative.empty() || !std::filesystem::is_directory(folder.url)) return;
    (void)tools.removeFolderIfEmpty(folder.relative);
  } catch (const std::exception&) {}
}

// A write without new content is a deletion. One with old content or a move source uses the
// planned summary; what remains is a new file, as in "Created src/a.cpp (+12)".
std::string patchLine(const PlannedWrite& write) {
  if (!write.new_) return "Deleted " + write.path.relative;
  if (write.old || write.movedFrom) return write.summary;
  return "Created " + write.path.relative + " (+" + std::to_string(write.diff.addedCount()) + ")";
}

enum class ChangeDecision { refuse, ask, apply };

// Decides for one change from the tool's rule, the kind of change, the permission mode and an
// earlier approve-all. Deny comes first, and a destructive change is asked about even under an
// allow rule.
ChangeDecision decideChange(const ToolContext& context, ToolClass toolClass) {
  const PermissionPolicy policy = context.policy();
  const std::optional<ToolRule> rule = policy.rule(context.tool());
  const bool destructive = toolClass == ToolClass::writeDestructive;
  ChangeDecision decision = ChangeDecision::ask;
  if (rule == ToolRule::deny) {
    decision = ChangeDecision::refuse;
  } else if (rule == ToolRule::ask || destructive) {
    decision = ChangeDecision::ask;
  } else if (rule == ToolRule::allow) {
    decision = ChangeDecision::apply;
  } else {
    // The permission mode counts only when the tool has no rule.
    decision = policy.mode == PermissionMode::ask ? ChangeDecision::ask : ChangeDecision::apply;
  }
  // "Approve all" covers the ordinary edits of the turn, never deletions or
  // a tool the user wants to be asked about.
  if (decision == ChangeDecision::ask && !destructive && context.approvesAllEdits() && rule != ToolRule::ask)
    decision = ChangeDecision::apply;
  return decision;
}

// One planned change of one file.
class FileChange final : public GatedAction {
 public:
  FileChange(ToolContext& context, PlannedWrite write, ToolClass toolClass)
      : context_(context), write_(std::move(write)), toolClass_(toolClass) {}

  conc::Task<Verdict> judge(std::size_t) override {
    switch (decideChange(context_, toolClass_)) {
      case ChangeDecision::refuse: co_return Verdict::refused(PermissionPolicy::denialMessage(context_.tool()));
      case ChangeDecision::ask: co_return Verdict::asking(write_);
      case ChangeDecision::apply: break;
    }
    co_return Verdict::cleared();
  }
  void approved(std::size_t, ApprovalAnswer answer) override {
    if (answer == ApprovalAnswer::approveAll) context_.approveAllEdits();
  }
  std::string skipped(std::size_t) override {
    return "The user skipped this change; " + write_.path.relative + " was not modified. Don't retry it unchanged.";
  }
  std::string stopped() const override { return std::string(notApplied); }
  // Opened only after consent, so a refused or skipped change never asks for a checkpoint.
  void prepare() override { checkpoint_ = context_.turnCheckpoint(); }
  conc::Task<Report> run() override {
    const std::string& relative = write_.path.relative;
    // Has to come before apply, which replaces the content to be recorded. If apply throws,
    // recordAfter is left out and the error goes to the caller.
    context_.recordBefore(checkpoint_, relative);
    context_.files().apply(write_);
    context_.recordAfter(checkpoint_, relative);
    co_return Report::done(write_.summary);
  }

 private:
  ToolContext& context_;
  const PlannedWrite write_;
  const ToolClass toolClass_;
  std::optional<std::int64_t> checkpoint_;
};

// A patch: every visible file asked about in turn, then all of them applied
// once each is still as planned.
class PatchChange final : public GatedAction {
 public:
  PatchChange(ToolContext& context, std::vector<PlannedWrite> writes) : context_(context), writes_(std::move(writes)) {
    // visible_ points into writes_, which is const and so never reallocates. A copy of this object
    // would still point into the original's list, so keep it in place.
    for (const PlannedWrite& write : writes_)
      if (!isHiddenWrite(write)) visible_.push_back(&write);
  }

  // Part numbers index visible_, not writes_: for a moved file, its hidden source and a second
  // file, there are two parts, and part 1 is the second file.
  std::size_t parts() const override { return visible_.size(); }
  conc::Task<Verdict> judge(std::size_t part) override {
    const PlannedWrite& write = *visible_[part];
    // The class is chosen per file, not per patch, so one patch may have its edits cleared and its
    // deletion still asked about.
    const ToolClass toolClass = write.new_ ? ToolClass::write : ToolClass::writeDestructive;
    switch (decideChange(context_, toolClass)) {
      case ChangeDecision::refuse: {
        std::string text = PermissionPolicy::denialMessage(context_.tool());
        // Passes its own text for the model, to add that the other files of the patch were left
        // alone too.
        co_return Verdict::refused(text, AgentSession::errorJSON("Refused: " + text + " Nothing was changed."));
      }
      case ChangeDecision::ask: co_return Verdict::asking(write);
      case ChangeDecision::apply: break;
    }
    co_return Verdict::cleared();
  }
  void approved(std::size_t part, ApprovalAnswer answer) override {
    // Later parts see this answer. In ask mode without a rule, approve-all on the first of two
    // edits and a deletion clears the second edit, but the deletion is still asked about. Given on
    // a deletion, it covers that part alone.
    if (answer == ApprovalAnswer::approveAll && visible_[part]->new_) context_.approveAllEdits();
  }
  std::string skipped(std::size_t part) override {
    return "The user skipped the change to " + visible_[part]->path.relative +
           ", so the whole patch was left out; no file was modified. Don't retry it unchanged.";
  }
  std::string stopped() const override { return std::string(notApplied); }
  void prepare() override {
    // Every file must still be as planned before the first one is written.
    for (const PlannedWrite& write : writes_) {
      // Checked here and not while judging, because files can change during the wait for the
      // user's answers. Hidden writes are checked as well.
      try {
        context_.files().checkUnchanged(write);
      } catch (const ToolCallError& error) {
        throw ToolCallError(error.message() + " Nothing was changed.");
      }
    }
    // Comes after the checks, so a patch that no longer fits opens no checkpoint.
    checkpoint_ = context_.turnCheckpoint();
  }
  conc::Task<Report> run() override {
    const FileTools& tools = context_.files();
    std::vector<std::string> applied;
    // Goes through hidden writes too, in the planned order. A move's source has to come after its
    // target, whose permissions are read from it.
    for (const PlannedWrite& write : writes_) {
      const std::string& relative = write.path.relative;
      context_.recordBefore(checkpoint_, relative);
      try {
        tools.apply(write);
      } catch (const ToolCallError& error) {
        // Files already written stay written, so the message must name them. If the third write
        // fails after a.txt and b.txt, it says "Already changed: a.txt, b.txt; the rest of the
        // patch was not applied."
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
      // Done before recordAfter, so that the file is in its final state when it is recorded, and
      // before the later write that removes the source.
      if (write.movedFrom) keepMovedPermissions(tools, write);
      context_.recordAfter(checkpoint_, relative);
      applied.push_back(relative);
    }
    // A separate pass, because a moved folder can be empty only after the writes for all its files
    // are done.
    for (const PlannedWrite& write : writes_) {
      if (write.folderMove) removeEmptiedFolder(tools, *write.folderMove);
    }

    std::vector<std::string> lines;
    // Hidden writes get no line, so the count below is that of the changes the user could be asked
    // about, not of the files touched.
    for (const PlannedWrite* write : visible_) lines.push_back(patchLine(*write));
    std::string result;
    // A single change is reported by its line alone; three give "Patched 3 files:" followed by one
    // line each.
    if (lines.size() == 1) {
      result = lines.front();
    } else {
      result = "Patched " + std::to_string(lines.size()) + " files:";
      for (const auto& line : lines) result += "\n" + line;
    }
    co_return Report::done(std::move(result));
  }

 private:
  ToolContext& context_;
  const std::vector<PlannedWrite> writes_;
  std::vector<const PlannedWrite*> visible_;
  // Set by prepare and read by run; it may stay empty, and is then handed to the record calls as
  // it is.
  std::optional<std::int64_t> checkpoint_;
};

conc::Task<std::string> changeFile(ToolContext& context, PlannedWrite write, ToolClass toolClass) {
  // The change is a local of this coroutine, so it lives until the flow that refers to it has
  // finished.
  FileChange change(context, std::move(write), toolClass);
  co_return co_await ApprovalFlow::run(context, change);
}

conc::Task<std::string> applyPatch(ToolContext& context, std::vector<PlannedWrite> writes) {
  PatchChange patch(context, std::move(writes));
  co_return co_await ApprovalFlow::run(context, patch);
}

}  // namespace

std::span<const AgentTool::Entry> ProjectFilesTool::entries() const {
  static constexpr ToolTraits lookup{.lookup = true, .inPlanMode = true};
  // Leaves inPlanMode and lookup false, so changes neither run in plan mode nor alongside other
  // lookups. decideChange already honours an ask rule, hence asksItself.
  static constexpr ToolTraits change{.asksItself = true};
  static constexpr Entry table[] = {{AgentToolName::listFiles, lookup}, {AgentToolName::readFile, lookup},
                                    {AgentToolName::writeFile, change}, {AgentToolName::editFile, change},
                                    {AgentToolName::multiEdit, change}, {AgentToolName::deleteFile, change},
                                    {AgentToolName::applyPatch, change}};
  return table;
}

conc::Task<std::string> ProjectFilesTool::lookup(ToolInvocation invocation, LookupTools tools) const {
  if (auto* p = invocation.get<ToolInvocation::ListFiles>()) co_return tools.files.listFiles(p->path, p->glob);
  if (auto* p = invocation.get<ToolInvocation::ReadFile>())
    co_return tools.files.readFile(p->path, p->offset, p->limit, tools.progress);
  // Moved only after both checks above failed, since they look into invocation; the base class
  // then throws for any other tool.
  co_return co_await AgentTool::lookup(std::move(invocation), std::move(tools));
}

// Planning a change reads the file and fails with ToolCallError before
// anything is asked.
conc::Task<std::string> ProjectFilesTool::run(ToolContext& context) const {
  // Not a coroutine, unlike the other groups' run: planning happens during the call itself, so its
  // ToolCallError is thrown from the call and not from awaiting the task. A caller must have the
  // call inside its try block, too.
  const FileTools& files = context.files();
  switch (context.invocation().toolName()) {
    case AgentToolName::writeFile: {
      const auto& p = context.arguments<ToolInvocation::WriteFile>();
      return changeFile(context, files.planWrite(p.path, p.content), ToolClass::write);
    }
    case AgentToolName::editFile: {
      const auto& p = context.arguments<ToolInvocation::EditFile>();
      return changeFile(context, files.planEdit(p.path, p.old, p.new_, p.replaceAll), ToolClass::write);
    }
    case AgentToolName::multiEdit: {
      const auto& p = context.arguments<ToolInvocation::MultiEdit>();
      return changeFile(context, files.planMultiEdit(p.path, p.edits), ToolClass::write);
    }
    case AgentToolName::deleteFile:
      // The destructive class means a deletion is asked about unless a rule denies it; neither an
      // allow rule nor approve-all skips the question.
      return changeFile(context, files.planDelete(context.arguments<ToolInvocation::DeleteFile>().path),
                        ToolClass::writeDestructive);
    case AgentToolName::applyPatch:
      // No class is passed here, because PatchChange derives one for each file.
      return applyPatch(context, files.planPatch(context.arguments<ToolInvocation::ApplyPatch>().patch));
    default: return context.lookUp(*this);
  }
}

}  // namespace AgentKit
