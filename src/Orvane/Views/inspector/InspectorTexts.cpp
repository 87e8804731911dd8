/*
 * Turns plain values into the inspector's list of cards and the wording of its rows, confirmations
 * and sheets. The functions work from their arguments alone and keep no state, so a result can be
 * computed again whenever an input changes. Order carries meaning in what they return: cards run
 * top to bottom, and a reply-length choice is identified by its place in the list. Numbers that
 * may be infinite or too large pass through a checked conversion and give no text when they do not
 * fit.
 */
#include <Orvane/Views/inspector/InspectorTexts.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <Orvane/Views/models/ShownNumbers.hpp>

namespace OrvaneViews::Inspector {

namespace {

// Adds "s" for each count except exactly 1, so 0 gives "0 files".
std::string plural(std::int64_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// The result is cut to 63 characters, because snprintf never writes past the buffer and keeps room
// for the final zero.
std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A whole number of the value when it is finite and fits 64 bits.
std::optional<std::int64_t> wholeNumber(double value) {
  // Casting an infinity or NaN to an integer is undefined in C++, so both are turned away before
  // the cast.
  if (!std::isfinite(value)) return std::nullopt;
  // The bound lies just under 2^63 (about 9.223e18), so a value that passes is certain to fit.
  if (value >= 9.2e18 || value <= -9.2e18) return std::nullopt;
  // The cast drops the fraction toward zero: 87.6 becomes 87. A caller that wants rounding must
  // round first.
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::vector<CardKind> panelCards(const PanelInputs& in) {
  std::vector<CardKind> cards;
  // Without a project, code mode shows none of this group. A session adds the file list, and the
  // changes card goes between the two once the session has changes.
  if (in.codeMode && in.hasProject) {
    cards.push_back(CardKind::project);
    if (in.hasSession && in.sessionHasChanges) cards.push_back(CardKind::changes);
    if (in.hasSession) cards.push_back(CardKind::projectFiles);
  }
  if (!in.codeMode && in.lastReplyUsedMemories) cards.push_back(CardKind::memory);
  // The power group follows whichever cards came before it. In code mode without a project the
  // whole panel is model, systemPrompt, live and hardware, since presets and chat settings belong
  // to chat mode.
  if (in.powerMode) {
    cards.push_back(CardKind::model);
    if (!in.codeMode) cards.push_back(CardKind::preset);
    cards.push_back(CardKind::systemPrompt);
    if (!in.codeMode) cards.push_back(CardKind::chatSettings);
    cards.push_back(CardKind::live);
    cards.push_back(CardKind::hardware);
  }
  return cards;
}

std::string_view cardName(CardKind kind) {
  switch (kind) {
    case CardKind::project: return "project";
    case CardKind::changes: return "changes";
    case CardKind::projectFiles: return "projectFiles";
    case CardKind::memory: return "memory";
    case CardKind::model: return "model";
    case CardKind::preset: return "preset";
    case CardKind::systemPrompt: return "systemPrompt";
    case CardKind::chatSettings: return "chatSettings";
    case CardKind::live: return "live";
    case CardKind::hardware: return "hardware";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new card has no name here.
  return "";
}

std::string_view clearanceLabel(AgentKit::ShellActivityEntry::Clearance clearance) {
  using C = AgentKit::ShellActivityEntry::Clearance;
  switch (clearance) {
    case C::judge: return "Judge";
    case C::reviewer: return "Reviewer";
    case C::savedApproval: return "Saved approval";
    case C::user: return "Approved by you";
    case C::allowAll: return "Allow all";
    case C::denied: return "Refused";
    case C::skipped: return "Skipped";
    case C::hook: return "Your hook";
    case C::toolRule: return "Your tool rule";
  }
  return "";
}

std::string shellEntryDetail(const AgentKit::ShellActivityEntry& entry) {
  std::string text(clearanceLabel(entry.clearance));
  // The separator depends on a reason being present, not on its text, so a present but empty
  // reason still leaves the dot at the end.
  if (entry.reason) text += " \u00B7 " + *entry.reason;
  return text;
}

std::vector<AgentKit::ShellActivityEntry> shownShellActivity(const std::vector<AgentKit::ShellActivityEntry>& all) {
  // Limiting the count to the size keeps the reverse range below inside the vector when there are
  // fewer than 12 entries. With 15 entries the result runs from the 15th back to the 4th.
  const std::size_t shown = std::min<std::size_t>(all.size(), 12);
  return {all.rbegin(), all.rbegin() + static_cast<std::ptrdiff_t>(shown)};
}

std::string instructionsSize(std::int64_t estimatedTokens, bool wasTruncated) {
  return "~" + groupedInteger(estimatedTokens) + " tok" + (wasTruncated ? " (capped)" : "");
}

std::string tasksHeading(const std::vector<AgentKit::AgentTodoItem>& todos) {
  // Only completed tasks count as done; those with another status still count in the total.
  const auto done = std::count_if(todos.begin(), todos.end(),
                                  [](const auto& t) { return t.status == AgentKit::AgentTodoItem::Status::completed; });
  return "Tasks (" + std::to_string(done) + "/" + std::to_string(todos.size()) + ")";
}

ContextGauge contextGauge(std::int64_t used, std::int64_t total) {
  ContextGauge gauge;
  gauge.used = used;
  gauge.total = total;
  // A total below 2 counts as 1 token, also in the smaller-of.
  const std::int64_t against = total < 2 ? 1 : total;
  // With 9,000 used of 8,192 the bar stops at 1.0 while the text still shows both real numbers. A
  // total of 0 is divided as 1, so nothing used gives 0 and any use fills the bar. The clamp also
  // lifts a negative use to 0.
  gauge.value = std::clamp(static_cast<double>(std::min(used, against)) / static_cast<double>(against), 0.0, 1.0);
  // The limit itself is not orange: of 8,192 tokens, 7,372 stays blue and 7,373 turns orange.
  gauge.orange = gauge.value > 0.9;
  gauge.text = groupedInteger(used) + " / " + groupedInteger(total);
  return gauge;
}

std::string changesSummary(const std::vector<AgentKit::ChangedFile>& files) {
  std::int64_t added = 0, removed = 0;
  for (const auto& file : files) {
    // A binary file adds no lines to the sums but still counts as a file, so one binary change
    // reads "1 file changed · +0 -0".
    if (file.isBinary) continue;
    added += file.added;
    removed += file.removed;
  }
  return plural(static_cast<std::int64_t>(files.size()), "file") + " changed \u00B7 +" + std::to_string(added) + " -" +
         std::to_string(removed);
}

std::string_view changeKindWord(AgentKit::ChangedFile::Kind kind) {
  switch (kind) {
    case AgentKit::ChangedFile::Kind::created: return "created";
    case AgentKit::ChangedFile::Kind::edited: return "edited";
    case AgentKit::ChangedFile::Kind::deleted: return "deleted";
  }
  return "";
}

// Builds the question from the paths to revert and the conflicts found among them. Conflicts
// change both the buttons and the message; the git hint is added independently of them.
RevertConfirmation revertConfirmation(const std::vector<std::string>& paths,
                                      const std::vector<AgentKit::RewindConflict>& conflicts, bool gitRepository) {
  using B = RevertConfirmation::Button;
  RevertConfirmation c;
  const bool one = paths.size() == 1;
  c.title = one ? "Revert \u201C" + paths.front() + "\u201D?" : "Revert " + std::to_string(paths.size()) + " files?";
  if (!conflicts.empty()) {
    // Keeping the user's changes is offered only while some path has no conflict, as otherwise
    // nothing would be left to revert. Three paths with one conflict get both buttons; one path in
    // conflict gets only overwrite.
    c.buttons = conflicts.size() < paths.size() ? std::vector{B::overwrite, B::keep} : std::vector{B::overwrite};
  } else {
    c.buttons = {one ? B::revert : B::revertAll};
  }
  c.message = one ? "The file goes back to how it was before the agent changed it. The chat and other files stay as "
                    "they are."
                  : "These files go back to how they were before the agent changed them. The chat stays as it is.";
  if (!conflicts.empty()) {
    const std::string subject =
        one && conflicts.size() == 1 ? "this file" : std::to_string(conflicts.size()) + " of these";
    std::string names;
    // At most five names are listed. With seven conflicts the sentence says "7 of these", names
    // five and ends the list with an ellipsis.
    for (std::size_t i = 0; i < std::min<std::size_t>(conflicts.size(), 5); ++i)
      names += (i ? ", " : "") + conflicts[i].relPath;
    if (conflicts.size() > 5) names += ", \u2026";
    c.message += "\n\nYou changed " + subject + " since the agent did: " + names + ".";
  }
  if (gitRepository) c.message += "\n\nThis folder uses git. To keep a copy first, run: git stash";
  return c;
}

std::string_view revertButtonText(RevertConfirmation::Button button) {
  switch (button) {
    case RevertConfirmation::Button::overwrite: return "Revert and Overwrite My Changes";
    case RevertConfirmation::Button::keep: return "Revert but Keep My Changes";
    case RevertConfirmation::Button::revert: return "Revert";
    case RevertConfirmation::Button::revertAll: return "Revert All";
  }
  return "";
}

SheetRows sheetRows(std::string_view diffText) {
  auto all = AgentKit::GitDiffRow::rows(diffText);
  SheetRows shown;
  if (all.size() > maxSheetRows) {
    // Must be counted before the resize, which loses the full size: 3,005 rows give 5 more.
    shown.more = static_cast<std::int64_t>(all.size() - maxSheetRows);
    all.resize(maxSheetRows);
  }
  for (auto& row : all)
    if (row.text.empty()) row.text = " ";
  shown.rows = std::move(all);
  return shown;
}

std::string changedFileSubtitle(const AgentKit::ChangedFile& file) {
  std::string word(changeKindWord(file.kind));
  // Plain ASCII arithmetic, which relies on the kind words starting with a lower-case letter:
  // "created" becomes "Created".
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  if (file.isBinary) return word + " \u00B7 binary or large file, no diff";
  return word + " \u00B7 " + std::to_string(file.added) + " added \u00B7 " + std::to_string(file.removed) + " removed";
}

std::string reviewSummary(const std::vector<AgentKit::GitDiffRow>& rows) {
  const auto counts = AgentKit::GitDiffRow::counts(rows);
  // The file count decides alone, so rows without a file give an empty text whatever their line
  // counts are.
  if (counts.files < 1) return {};
  return std::to_string(counts.files) + (counts.files == 1 ? " file" : " files") + " changed \u00B7 " +
         std::to_string(counts.added) + " added \u00B7 " + std::to_string(counts.removed) + " removed";
}

std::string moreRowsText(std::int64_t more, bool review) {
  std::string text = "\u2026 " + std::to_string(more) + " more lines.";
  if (review) text += " Run git diff in the terminal to see all of it.";
  return text;
}

std::string projectFilePath(const std::string& root, const std::string& relative) {
  // Works on the text of the path only: "src/../a.txt" becomes "a.txt" under the root. The file
  // need not exist, and symbolic links are not resolved.
  return (std::filesystem::path(root) / relative).lexically_normal().string();
}

std::string memoryCardTitle(std::size_t count) {
  return "Used " + std::to_string(count) + (count == 1 ? " memory" : " memories");
}

std::string twoDigits(double value) { return printed("%.2f", value); }

// The test uses the unrounded value, so 0.996 shows as "1.00" and not as "Off".
std::string topPText(double value) { return value >= 1 ? "Off" : twoDigits(value); }

std::vector<std::pair<std::int64_t, std::string>> longestReplyChoices() {
  std::vector<std::pair<std::int64_t, std::string>> choices{{-1, "App setting"}, {0, "No limit"}};
  // A choice's place is its index, so inserting or reordering sizes shifts the indexes that
  // longestReplyIndex returns.
  for (std::int64_t n : {256, 512, 1024, 2048, 4096, 8192}) choices.emplace_back(n, std::to_string(n) + " tokens");
  return choices;
}

int longestReplyIndex(const std::optional<std::int64_t>& maxTokens) {
  const auto choices = longestReplyChoices();
  // No stored maximum becomes -1 and so finds "App setting" at index 0. A stored 4096 finds index
  // 6, and 3000 matches nothing.
  const std::int64_t value = maxTokens.value_or(-1);
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (choices[i].first == value) return static_cast<int>(i);
  return -1;
}

std::string generationSpeed(double tokensPerSecond) { return printed("%.1f tok/s", tokensPerSecond); }

std::string promptSpeed(double tokensPerSecond) { return printed("%.0f tok/s", tokensPerSecond); }

std::optional<std::string> draftKeptText(double acceptance) {
  // Rounded before the conversion, which would otherwise cut the fraction: 0.876 gives "88%" and
  // not "87%".
  const auto whole = wholeNumber(std::round(acceptance * 100));
  if (!whole) return std::nullopt;
  return std::to_string(*whole) + "%";
}

std::optional<std::string> bandwidthText(double gigabytesPerSecond) {
  // Not rounded, unlike the kept share above: 273.9 reads "273 GB/s".
  const auto whole = wholeNumber(gigabytesPerSecond);
  if (!whole) return std::nullopt;
  return std::to_string(*whole) + " GB/s";
}

}  // namespace OrvaneViews::Inspector
