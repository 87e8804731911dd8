/*
 * Turns one waiting action into the plain texts and flags of an approval card, without touching
 * the session or carrying anything out. The action's kind picks the icon, title, body and primary
 * button; the user's mode and the action's warnings then decide which shortcuts past later
 * questions are offered. File changes are worked out in a helper that fills the same card, and the
 * confirmation wording comes from a function that can also be called without a card. Long folder
 * moves are cut to a fixed number of rows separately.
 */
#include <Orvane/Views/agent/ApprovalCardTexts.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include <AgentKit/session/PendingAction.hpp>

namespace OrvaneViews {

namespace {

// The tools that make office documents in the project.
constexpr std::array<std::string_view, 3> documentTools{"create_pdf", "create_docx", "create_xlsx"};

// A write without new content is a deletion and returns early, so the move, change and create
// wording below can rely on new content being there.
void fileChange(ApprovalCard& card, const AgentKit::PlannedWrite& write) {
  const std::string path = write.path.displayPath();
  card.subtitle = write.summary;
  if (!write.new_) {
    card.icon = "trash";
    card.title = "Delete " + path + "?";
    // A deletion with no hunks gets no body, so the card doesn't announce a diff that has nothing
    // in it.
    card.body = write.diff.hunks.empty() ? ApprovalCard::Body::none : ApprovalCard::Body::diff;
    card.primaryTitle = "Delete";
    card.primaryKind = ApprovalCard::PrimaryKind::destructive;
    card.primaryHelp = std::string("Delete this file") + approveKeyHint;
    return;
  }
  card.icon = "pencil";
  // The order matters: a folder move wins over a single file's move, and a move wins over a
  // change, so a moved file that also has old content is still titled as a move.
  if (write.folderMove) {
    card.title = "Move folder " + write.folderMove->from + " to " + write.folderMove->to + "?";
  } else if (write.movedFrom) {
    card.title = "Move " + *write.movedFrom + " to " + path + "?";
  } else if (write.old) {
    card.title = "Change " + path + "?";
  } else {
    card.title = "Create " + path + "?";
  }
  if (write.folderMove) {
    // A file that is moved with its content untouched matches neither branch and keeps the default
    // body, none. A created or changed file gets the diff body even when it has no hunks.
    card.body = ApprovalCard::Body::folderMoves;
  } else if (!write.diff.hunks.empty() || !write.movedFrom) {
    card.body = ApprovalCard::Body::diff;
  }
  card.primaryTitle = "Apply";
  card.primaryHelp = std::string("Apply this change") + approveKeyHint;
}

}  // namespace

std::string scopePhrase(const std::optional<std::string>& personaName) {
  return personaName ? "for \u201C" + *personaName + "\u201D" : std::string("for every agent");
}

ApprovalCard approvalCard(const AgentKit::PendingAction& action, bool powerMode,
                          const std::optional<std::string>& personaName, const std::string& projectFolderName) {
  ApprovalCard card;
  if (action.origin) {
    card.originLine = *action.origin == "Sub-agent"
                          ? std::string("A sub-agent asks, working on a task the agent handed to it")
                          : "The agent \u201C" + *action.origin + "\u201D asks, working on a task handed to it";
  }
  // One warning is enough to withhold every "Always Allow" and approve-all offer below, leaving
  // the action to be decided by itself.
  const bool trusting = action.warnings.empty();
  const std::string scope = scopePhrase(personaName);
  const bool isFileChange = std::holds_alternative<AgentKit::PlannedWrite>(action.kind);
  bool toolButtonAllowed = true;
  if (const auto* write = std::get_if<AgentKit::PlannedWrite>(&action.kind)) {
    fileChange(card, *write);
    // Deletions never get the "Always Allow" button, which matches the help text's promise that
    // deletes still ask.
    toolButtonAllowed = write->new_.has_value();
  } else if (const auto* command = std::get_if<AgentKit::PendingAction::Command>(&action.kind)) {
    card.icon = "terminal";
    card.title = "Run a command?";
    card.subtitle = "In " + (command->cwd.empty() || command->cwd == "." ? projectFolderName : command->cwd);
    card.body = ApprovalCard::Body::command;
    card.bodyText = command->command;
    card.primaryTitle = "Run";
    card.primaryHelp = std::string("Run this command") + approveKeyHint;
    // Commands use the menu instead of the button, so the two are never offered together.
    toolButtonAllowed = false;
    if (powerMode && trusting) {
      card.alwaysAllowMenu = true;
      card.menuHelp = "Run, and stop asking for this command in this project, or for every command " + scope +
                      ". Commands with warnings still ask.";
      if (!action.tool.empty()) card.everyCommandItem = "Every Command " + scope;
    }
  } else {
    // Reached for whatever is neither a write nor a command; std::get throws if the variant ever
    // gains another kind that isn't handled above.
    const auto& tool = std::get<AgentKit::PendingAction::ExternalTool>(action.kind);
    const bool document = std::ranges::find(documentTools, tool.name) != documentTools.end();
    card.icon = document ? "doc.badge.plus" : "puzzlepiece.extension";
    card.title = "Use " + tool.displayName + "?";
    card.subtitle = document ? "Creates a new file in this project" : "A tool from a connected server";
    card.body = ApprovalCard::Body::arguments;
    card.bodyText = tool.arguments;
    card.primaryTitle = "Allow";
    card.primaryHelp = std::string("Run this tool") + approveKeyHint;
  }
  if (powerMode && trusting && toolButtonAllowed && !action.tool.empty()) {
    card.alwaysAllowButton = true;
    card.alwaysAllowHelp = "Run " + action.tool + " without asking from now on, " + scope +
                           ". Calls with warnings and deletes still ask. Change it in Settings \u2192 Coding \u2192 "
                           "Tool approvals.";
    card.alwaysAllowAccessibility = "Always Allow " + action.tool + " " + scope;
  }
  // Outside power mode only file changes, deletions included, get an approve-all offer; commands
  // and tools get none.
  if (trusting && powerMode) {
    card.approveAllTitle = "Approve All\u2026";
    card.approveAllHelp =
        "Approve this and every later change and command in this session without asking. Turn it off in the bar "
        "above the composer.";
  } else if (trusting && isFileChange) {
    card.approveAllTitle = "Approve All Edits\u2026";
    card.approveAllHelp =
        "Apply this and every later file change in this session without asking. Commands still ask. Turn it off in "
        "the bar above the composer.";
  }
  // Filled in even when approve-all isn't offered, so test approveAllTitle, not these texts, to
  // know whether the button belongs on the card.
  auto confirmation = approveAllConfirmation(powerMode);
  card.confirmTitle = std::move(confirmation.title);
  card.confirmMessage = std::move(confirmation.message);
  card.confirmButton = std::move(confirmation.button);
  return card;
}

ApproveAllConfirmation approveAllConfirmation(bool powerMode) {
  if (powerMode) {
    // The braces fill title, message and button by position, so reordering the struct's members
    // would swap the texts.
    return {"Approve everything in this session?",
            "Orvane will apply every change and run every command the model asks for in this session without showing "
            "them to you first. Commands flagged with a warning still ask. Turn it off in the bar above the composer.",
            "Approve All"};
  }
  return {"Approve all file edits in this session?",
          "Orvane will apply every file change the model makes in this session without showing it to you first. You "
          "can rewind them from Checkpoints. Commands and tools still ask every time. Turn it off in the bar above the "
          "composer.",
          "Approve All Edits"};
}

// With 15 files this gives 12 rows, "and 3 more", and a label that counts all 15 but names the
// first 12. With exactly 12, more stays unset.
FolderMoveList folderMoveList(const std::vector<std::string>& files) {
  FolderMoveList list;
  const auto shown = std::min(files.size(), folderMoveRowCap);
  list.rows.assign(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(shown));
  if (files.size() > folderMoveRowCap) list.more = "and " + std::to_string(files.size() - folderMoveRowCap) + " more";
  list.accessibilityLabel = std::to_string(files.size()) + " files will be at: ";
  for (std::size_t i = 0; i < shown; ++i) list.accessibilityLabel += (i ? ", " : "") + list.rows[i];
  return list;
}

}  // namespace OrvaneViews
