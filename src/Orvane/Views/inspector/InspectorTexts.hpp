// The inspector panel's rules as plain data: which cards show, in which
// order, for the work mode, the project, the session and the user's mode;
// and the texts of the cards' rows, confirmations and sheets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/git/GitInfo.hpp>
#include <AgentKit/shell/ShellMode.hpp>
#include <AgentKit/tools/AgentTodoItem.hpp>

namespace OrvaneViews::Inspector {

enum class CardKind {
  project,
  changes,
  projectFiles,
  memory,
  model,
  preset,
  systemPrompt,
  chatSettings,
  live,
  hardware
};

struct PanelInputs {
  bool codeMode = false;
  bool hasProject = false;
  bool hasSession = false;
  bool sessionHasChanges = false;
  bool lastReplyUsedMemories = false;
  bool powerMode = false;
};

// The cards top to bottom: the project group in code mode with a project,
// the memory card in chat mode, then the power group.
std::vector<CardKind> panelCards(const PanelInputs& in);
// "project", "changes", "projectFiles", …, the names the panel's QML reads.
std::string_view cardName(CardKind kind);

// A label-and-value row of a card.
using Line = std::pair<std::string, std::string>;

// ---- Project card and task list.
std::string_view clearanceLabel(AgentKit::ShellActivityEntry::Clearance clearance);
// The label, and " · " with the reason when there is one.
std::string shellEntryDetail(const AgentKit::ShellActivityEntry& entry);
// The last 12 entries, newest first.
std::vector<AgentKit::ShellActivityEntry> shownShellActivity(const std::vector<AgentKit::ShellActivityEntry>& all);
// "~1,250 tok (capped)".
std::string instructionsSize(std::int64_t estimatedTokens, bool wasTruncated);
// "Tasks (2/5)".
std::string tasksHeading(const std::vector<AgentKit::AgentTodoItem>& todos);

// A context bar: used of total, the share drawn and its colour.
struct ContextGauge {
  std::int64_t used = 0;
  std::int64_t total = 0;
  double value = 0;     // min(used, total) / total, a total below 2 counting as 1
  bool orange = false;  // above 0.9; sky blue otherwise
  std::string text;     // "1,024 / 8,192"
};
ContextGauge contextGauge(std::int64_t used, std::int64_t total);

// ---- Changes card.
// "3 files changed · +41 -7".
std::string changesSummary(const std::vector<AgentKit::ChangedFile>& files);
std::string_view changeKindWord(AgentKit::ChangedFile::Kind kind);

struct RevertConfirmation {
  enum class Button { overwrite, keep, revert, revertAll };
  std::string title;
  std::string message;
  std::vector<Button> buttons;  // "Cancel" follows them always
};
RevertConfirmation revertConfirmation(const std::vector<std::string>& paths,
                                      const std::vector<AgentKit::RewindConflict>& conflicts, bool gitRepository);
std::string_view revertButtonText(RevertConfirmation::Button button);

// ---- Review and revert sheets.
inline constexpr std::size_t maxSheetRows = 3000;
struct SheetRows {
  std::vector<AgentKit::GitDiffRow> rows;  // the first 3,000 at most, empty texts as one space
  std::int64_t more = 0;                   // rows left out
};
SheetRows sheetRows(std::string_view diffText);
// "Created · 3 added · 0 removed", "Edited · binary or large file, no diff".
std::string changedFileSubtitle(const AgentKit::ChangedFile& file);
// "2 files changed · 5 added · 1 removed"; empty without file rows.
std::string reviewSummary(const std::vector<AgentKit::GitDiffRow>& rows);
// "… 1 more lines." and the review sheet's longer form.
std::string moreRowsText(std::int64_t more, bool review);

// ---- Project files card.
inline constexpr std::size_t maxFileMatches = 25;
// The absolute, standardized plain path of a project-relative file.
std::string projectFilePath(const std::string& root, const std::string& relative);

// ---- Memory card.
// "Used 1 memory", "Used 3 memories".
std::string memoryCardTitle(std::size_t count);

// ---- Preset and sampling cards.
// The value with two fraction digits ("0.70").
std::string twoDigits(double value);
// "Off" at 1 or more, else two digits.
std::string topPText(double value);
// The longest-reply choices: -1 "App setting", 0 "No limit", then tokens.
std::vector<std::pair<std::int64_t, std::string>> longestReplyChoices();
// The choice index of a stored maximum; -1 when it matches none.
int longestReplyIndex(const std::optional<std::int64_t>& maxTokens);

// ---- Live metrics and hardware.
// "%.1f tok/s" and "%.0f tok/s".
std::string generationSpeed(double tokensPerSecond);
std::string promptSpeed(double tokensPerSecond);
// "87%"; none when the value is not finite or beyond whole numbers.
std::optional<std::string> draftKeptText(double acceptance);
// "273 GB/s"; none in the same cases.
std::optional<std::string> bandwidthText(double gigabytesPerSecond);

}  // namespace OrvaneViews::Inspector
