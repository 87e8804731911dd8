// What the approval card shows for one waiting action: its origin line,
// icon, title and subtitle, its body, and which buttons it offers with their
// texts. Worked out from the action, the user's mode, the session's persona
// and the project folder's name, so the card follows a change of any of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace AgentKit {
struct PendingAction;
}

namespace OrvaneViews {

struct ApprovalCard {
  enum class Body { none, diff, folderMoves, command, arguments };
  enum class PrimaryKind { primary, destructive };

  std::optional<std::string> originLine;
  std::string icon;
  std::string title;
  std::string subtitle;
  Body body = Body::none;
  std::string bodyText;  // the command or the arguments

  std::string primaryTitle;
  PrimaryKind primaryKind = PrimaryKind::primary;
  std::string primaryHelp;
  // The "Always Allow" button of a file change or a tool.
  bool alwaysAllowButton = false;
  std::string alwaysAllowHelp;
  std::string alwaysAllowAccessibility;
  // The "Always Allow" menu of a command; its second item only with a tool name.
  bool alwaysAllowMenu = false;
  std::string menuHelp;
  std::optional<std::string> everyCommandItem;
  // The approve-all button and its confirmation.
  std::optional<std::string> approveAllTitle;
  std::string approveAllHelp;
  std::string confirmTitle;
  std::string confirmMessage;
  std::string confirmButton;
};

inline constexpr std::int64_t approvalDiffCap = 400;
inline constexpr const char* approveKeyHint = " (Ctrl+Return)";
inline constexpr const char* skipHelp = "Skip and tell the model you said no (Esc)";

ApprovalCard approvalCard(const AgentKit::PendingAction& action, bool powerMode,
                          const std::optional<std::string>& personaName, const std::string& projectFolderName);
// The approve-all confirmation of the card and the folder bar: everything in
// power mode, file edits otherwise.
struct ApproveAllConfirmation {
  std::string title;
  std::string message;
  std::string button;
};
ApproveAllConfirmation approveAllConfirmation(bool powerMode);
// "for every agent", or "for “name”" with a persona.
std::string scopePhrase(const std::optional<std::string>& personaName);

// The folder move list: at most twelve paths, then "and N more".
struct FolderMoveList {
  std::vector<std::string> rows;
  std::optional<std::string> more;
  std::string accessibilityLabel;
  bool operator==(const FolderMoveList&) const = default;
};
inline constexpr std::size_t folderMoveRowCap = 12;
FolderMoveList folderMoveList(const std::vector<std::string>& files);

}  // namespace OrvaneViews
