// The rules of the live agent section and its smaller cards as plain data:
// which blocks show for a controller's state, the question card's choices
// and answer rule, the failed-turn card's texts, the plan edit sheet's
// edited test and the waiting messages' header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <AgentKit/session/TurnEnd.hpp>

namespace OrvaneViews {

// What the live section reads of the controller, and the blocks it shows.
struct LiveInputs {
  bool isRunning = false;
  bool hasPending = false;
  bool hasQuestion = false;
  bool hasQueued = false;
  bool planReady = false;
  bool planMode = false;
  bool hasRunningCommand = false;
  bool hasStreamedText = false;
  bool hasStreamedReasoning = false;
  std::optional<AgentKit::TurnEnd> lastEnd;
  bool hasError = false;
};
struct LiveBlocks {
  bool statusLine = false;
  bool liveReply = false;
  bool runningCommand = false;
  bool approval = false;
  bool question = false;
  bool queue = false;
  bool planBanner = false;
  bool planningLabel = false;
  bool failedTurn = false;
  std::optional<std::string> turnEndNotice;
  bool turnEndContinue = false;
  bool errorLine = false;
  bool operator==(const LiveBlocks&) const = default;
};
LiveBlocks liveBlocks(const LiveInputs& in);
// The end the failed-turn card explains, when there is one.
std::optional<AgentKit::TurnEnd> failedEnd(bool isRunning, const std::optional<AgentKit::TurnEnd>& lastEnd);
// The reasoning's point size for the user's text size.
double reasoningTextSize(double textSize);
// "Version 3 of the Plan…" from two versions on; none before.
std::optional<std::string> planHistoryTitle(const std::vector<std::int64_t>& versionNumbers);
std::string planReadyExplanation(const std::optional<std::int64_t>& restoredFrom);

// The question card.
struct QuestionChoice {
  std::string title;
  std::string help;
  std::optional<int> digit;  // Alt+digit for the first nine
  bool operator==(const QuestionChoice&) const = default;
};
std::vector<QuestionChoice> questionChoices(const std::vector<std::string>& choices);
std::string answerPlaceholder(bool hasChoices);
bool answerFieldFocused(bool hasChoices, bool allowsOther);
// The typed answer to send: trimmed, none when nothing is left.
std::optional<std::string> typedAnswer(const std::string& typed);

// The failed-turn card.
struct FailedTurn {
  std::string title;
  std::string icon;
  std::string explanation;
  bool failed = false;  // the engine failed: Retry and a recovery button
  bool operator==(const FailedTurn&) const = default;
};
FailedTurn failedTurn(const AgentKit::TurnEnd& end);

// The plan edit sheet.
bool planIsEdited(const std::string& text, const std::string& original);
bool planIsApprovable(const std::string& text, bool canApprove);
std::string planApproveTitle(bool edited);

// The waiting messages' header.
std::string queueHeader(bool isRunning, bool keptFromLastRun);

// The chip of a file a waiting message names: existing files first, then
// the missing ones; a "given:" mention is a copy from outside the project.
struct MentionChip {
  std::string mention;
  std::string icon;
  std::string text;
  std::string removeHelp;
  bool missing = false;
  bool operator==(const MentionChip&) const = default;
};
std::vector<MentionChip> mentionChips(const std::vector<std::string>& files, const std::vector<std::string>& missing);

}  // namespace OrvaneViews
