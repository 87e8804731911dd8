/*
 * Works out what an agent's card shows: which blocks are visible and the titles, explanations,
 * icons and help texts in them. The functions keep no state and depend only on their arguments.
 * `failedEnd` decides whether the last turn counts as failed; `liveBlocks` builds on that to
 * choose between the failed-turn block and a plain end notice, and `failedTurn` words the ends
 * that `failedEnd` lets through. The rest covers plans, questions, queued messages and mentioned
 * files.
 */
#include <Orvane/Views/agent/AgentCardTexts.hpp>

#include <algorithm>

#include <OrvaneCore/text/TextUnits.hpp>

namespace OrvaneViews {

using TurnEndKind = AgentKit::TurnEnd::Kind;

// Gives back the last end only when no turn is running and its kind is one of the six that count
// as failures. The switch names each kind without a default, so compilers that warn about
// unhandled enumerators point here when one is added.
std::optional<AgentKit::TurnEnd> failedEnd(bool isRunning, const std::optional<AgentKit::TurnEnd>& lastEnd) {
  if (isRunning || !lastEnd) return std::nullopt;
  switch (lastEnd->kind) {
    case TurnEndKind::callLimit:
    case TurnEndKind::engineError:
    case TurnEndKind::replyLimit:
    case TurnEndKind::timeLimit:
    case TurnEndKind::runawayReply:
    case TurnEndKind::noReply: return lastEnd;
    case TurnEndKind::finished:
    case TurnEndKind::cancelled:
    case TurnEndKind::repeatedCall: return std::nullopt;
  }
  return std::nullopt;
}

// Something pending takes the place of the status line, the running command and the planning
// label, but not of a reply already streaming. For example, a running turn with a pending item and
// streamed text shows the approval and the live reply.
LiveBlocks liveBlocks(const LiveInputs& in) {
  LiveBlocks b;
  b.statusLine = in.isRunning && !in.hasPending;
  b.liveReply = in.isRunning && (in.hasStreamedText || in.hasStreamedReasoning);
  b.runningCommand = in.isRunning && !in.hasPending && in.hasRunningCommand;
  b.approval = in.hasPending;
  b.question = in.hasQuestion;
  b.queue = in.hasQueued;
  b.planBanner = in.planReady && !in.isRunning;
  b.planningLabel = !b.planBanner && in.isRunning && in.planMode && !in.hasPending;
  const auto failed = failedEnd(in.isRunning, in.lastEnd);
  b.failedTurn = failed.has_value();
  // Reached only by the kinds `failedEnd` turns down, so a turn never has both a failed block and
  // a notice. Continuing is offered only beside a notice, and not after a finished turn.
  if (!failed && !in.isRunning && in.lastEnd) {
    b.turnEndNotice = in.lastEnd->message();
    b.turnEndContinue =
        b.turnEndNotice && in.lastEnd->kind != TurnEndKind::finished && in.lastEnd->kind != TurnEndKind::engineError;
  }
  // `failedTurn` already shows the engine's own text for this kind, so the separate error line
  // gives way; after other failures, such as a time limit, it stays.
  b.errorLine = in.hasError && !(failed && failed->kind == TurnEndKind::engineError);
  return b;
}

// Three points below the text size but never under 10: 14 gives 11, while 12 gives 10 rather than
// 9.
double reasoningTextSize(double textSize) { return std::max(textSize - 3, 10.0); }

// A single version has no history to open, so there is no title. The last element is the one
// named, so the order matters: {1, 2, 3} gives "Version 3".
std::optional<std::string> planHistoryTitle(const std::vector<std::int64_t>& versionNumbers) {
  if (versionNumbers.size() < 2) return std::nullopt;
  return "Version " + std::to_string(versionNumbers.back()) + " of the Plan\u2026";
}

std::string planReadyExplanation(const std::optional<std::int64_t>& restoredFrom) {
  if (!restoredFrom) {
    return "Approve it to let the agent make the changes, edit it first, or reply to ask for a different plan.";
  }
  return "Version " + std::to_string(*restoredFrom) +
         " of the plan is waiting again. Approve it to have the agent carry out that version in place of its last "
         "plan, edit it first, or reply to ask for a different plan.";
}

std::vector<QuestionChoice> questionChoices(const std::vector<std::string>& choices) {
  std::vector<QuestionChoice> out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    QuestionChoice c;
    c.title = choices[i];
    // Only the first nine choices get a digit and its shortcut: index 0 becomes Alt+1 and index 8
    // Alt+9. From the tenth on, the help names no key.
    if (i < 9) {
      c.digit = static_cast<int>(i + 1);
      c.help = "Answer \u201C" + choices[i] + "\u201D (Alt+" + std::to_string(i + 1) + ")";
    } else {
      c.help = "Answer \u201C" + choices[i] + "\u201D";
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string answerPlaceholder(bool hasChoices) { return hasChoices ? "Or type your own answer" : "Your answer"; }

// Focus goes to the field only when typing is the sole way to answer.
bool answerFieldFocused(bool hasChoices, bool allowsOther) { return !hasChoices && allowsOther; }

// Input of nothing but whitespace counts as no answer.
std::optional<std::string> typedAnswer(const std::string& typed) {
  const auto trimmed = OrvaneCore::TextUnits::trimmed(typed);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Expects an end that passed `failedEnd`; the other three kinds fall out of the switch and get an
// empty title. The closing flag is true for `engineError` alone, which also shows the end's raw
// text instead of its message. A missing message becomes an empty string.
FailedTurn failedTurn(const AgentKit::TurnEnd& end) {
  constexpr const char* paused = "pause.circle.fill";
  switch (end.kind) {
    case TurnEndKind::callLimit:
      return {"The turn paused", paused,
              "The agent made " + std::to_string(end.count) +
                  " tool calls, the most one turn may make. Continue to let it carry on with fresh limits.",
              false};
    // The 10 minutes are fixed wording, not taken from `end` as the call count is, so a changed
    // time limit must be changed here too.
    case TurnEndKind::timeLimit:
      return {"The turn paused", paused,
              "The agent worked for 10 minutes, the longest one turn may run. Continue to let it carry on with fresh "
              "limits.",
              false};
    case TurnEndKind::replyLimit: return {"The reply got too long", paused, end.message().value_or(""), false};
    case TurnEndKind::runawayReply: return {"The model got stuck", paused, end.message().value_or(""), false};
    case TurnEndKind::noReply: return {"The model gave no answer", paused, end.message().value_or(""), false};
    case TurnEndKind::engineError: return {"The turn failed", "exclamationmark.triangle.fill", end.text, true};
    case TurnEndKind::finished:
    case TurnEndKind::cancelled:
    case TurnEndKind::repeatedCall: break;
  }
  return {"", paused, end.message().value_or(""), false};
}

// Whitespace around the plan is no edit: "Plan" with a trailing newline still equals "Plan".
bool planIsEdited(const std::string& text, const std::string& original) {
  return OrvaneCore::TextUnits::trimmed(text) != OrvaneCore::TextUnits::trimmed(original);
}

bool planIsApprovable(const std::string& text, bool canApprove) {
  return canApprove && !OrvaneCore::TextUnits::trimmed(text).empty();
}

std::string planApproveTitle(bool edited) { return edited ? "Approve Edited Plan" : "Approve Plan"; }

// A running turn decides first; `keptFromLastRun` matters only once nothing runs.
std::string queueHeader(bool isRunning, bool keptFromLastRun) {
  if (isRunning) return "Waiting for the agent's next step";
  return keptFromLastRun ? "Not sent: the app was closed first" : "Not sent: the turn stopped first";
}

// Chips keep the order of the lists, with the found files before the missing ones; repeated
// mentions are not merged.
std::vector<MentionChip> mentionChips(const std::vector<std::string>& files, const std::vector<std::string>& missing) {
  constexpr std::string_view givenPrefix = "given:";
  std::vector<MentionChip> chips;
  auto add = [&](const std::string& mention, bool isMissing) {
    const bool copy = mention.starts_with(givenPrefix);
    std::string name = mention;
    if (copy) {
      const auto rest = OrvaneCore::TextUnits::trimmed(std::string_view(mention).substr(givenPrefix.size()));
      // "given: notes.txt" is shown as "notes.txt"; with nothing after the prefix, the whole
      // mention stays as the name.
      if (!rest.empty()) name = std::string(rest);
    }
    // The chip's first field keeps the mention unaltered, prefix included, whatever shorter name
    // is displayed.
    MentionChip chip{mention, "", "", "Take " + name + " off this message", isMissing};
    if (!isMissing) {
      chip.icon = copy ? "doc.on.doc" : "doc.text";
      chip.text = copy ? name + " \u00B7 copy from outside the project" : mention;
    } else {
      chip.icon = "questionmark.folder";
      chip.text = copy ? name + ": the copy is gone, add the file again" : mention + ": not in this project";
    }
    chips.push_back(std::move(chip));
  };
  for (const auto& file : files) add(file, false);
  for (const auto& file : missing) add(file, true);
  return chips;
}

}  // namespace OrvaneViews
