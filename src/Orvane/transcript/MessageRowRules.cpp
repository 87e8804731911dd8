/*
 * Turns a stored message and a few flags into the choices one row needs, without keeping any state
 * between calls. The bracketed prefix that makes a system message a compaction marker is the
 * heading that compactionMarker later takes apart. The id from lastReplyID is meant for
 * canRedoReply, which compares it with the row's own message.
 */
#include <Orvane/transcript/MessageRowRules.hpp>

#include <cmath>

#include <ChatKit/records/TurnStats.hpp>

#include <Orvane/transcript/Figures.hpp>

namespace Orvane {

namespace {

constexpr std::string_view whitespace = " \t\n\r\v\f";

// Returns a view into the given text, so that text must outlive the result. Text made up wholly of
// the listed characters returns early, because substr with npos as its start would throw.
std::string_view trimmed(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace

MessageRowKind messageRowKind(const ChatKit::StoredMessage& message) {
  switch (message.role) {
    case EngineKit::ChatRole::user: return MessageRowKind::user;
    case EngineKit::ChatRole::assistant: return MessageRowKind::assistant;
    case EngineKit::ChatRole::system:
      // The prefix counts only in a system message; a user message that begins the same way keeps
      // the user kind.
      return message.content.starts_with("[Compacted ") ? MessageRowKind::compaction : MessageRowKind::plain;
    case EngineKit::ChatRole::tool: return MessageRowKind::plain;
  }
  return MessageRowKind::plain;
}

CompactionMarker compactionMarker(std::string_view content) {
  // Without a line break the search gives npos, and the clamp to the size keeps the later substr
  // from throwing and leaves the summary empty. "[Compacted 12 earlier messages]\n\nDone" gives
  // the title "Compacted 12 earlier messages" and the summary "Done".
  const auto headingEnd = std::min(content.find_first_of("\n\r\v\f"), content.size());
  const auto heading = content.substr(0, headingEnd);
  return {std::string(trimmed(heading, "[]")), std::string(trimmed(content.substr(headingEnd), whitespace))};
}

std::string reasoningLabel(bool isStreamed, std::optional<std::int64_t> reasoningMs) {
  if (isStreamed) return "Thinking\u2026";
  if (reasoningMs && *reasoningMs >= 500) {
    // Rounds to the nearest second, halves upwards: 1499 ms gives 1 and 1500 ms gives 2.
    const auto seconds = std::max<std::int64_t>(1, (*reasoningMs + 500) / 1000);
    return "Thought for " + std::to_string(seconds) + " s";
  }
  return "Reasoning";
}

bool showsBubble(bool isStreamed, std::string_view shownText, bool hasToolCalls) {
  return isStreamed || !trimmed(shownText, whitespace).empty() || !hasToolCalls;
}

ReplyBody replyBody(bool isStreamed, std::string_view shownText) {
  // The test is for empty text, not blank text, so a reply of spaces alone is still Markdown.
  if (isStreamed && shownText.empty()) return ReplyBody::statusLine;
  return shownText.empty() ? ReplyBody::placeholder : ReplyBody::markdown;
}

std::string_view replyPlaceholder(std::string_view shownReasoning) {
  return shownReasoning.empty() ? std::string_view("No reply.") : ChatKit::TurnStats::thinkingStoppedNote;
}

std::string footerLine(std::string_view time, const ChatKit::StoredMessage& message) {
  std::string line(time);
  // The separator goes in only once the line has content, so an empty time leaves no leading dot.
  const auto add = [&line](const std::string& part) {
    if (part.empty()) return;
    if (!line.empty()) line += " \u00B7 ";
    line += part;
  };
  // Presence is tested, not the value: a recorded count of 0 still prints "0 tokens".
  if (message.tokensOut) add(std::to_string(*message.tokensOut) + " tokens");
  if (message.tokPerS) add(printedFigure("%.1f tok/s", *message.tokPerS));
  if (auto first = message.firstTokenText()) add(*first);
  return line;
}

std::optional<OrvaneCore::UUID> lastReplyID(const std::vector<ChatKit::StoredMessage>& messages) {
  // Only the very last message is looked at, so a user or tool message after a reply leaves no
  // reply to redo.
  if (messages.empty() || messages.back().role != EngineKit::ChatRole::assistant) return std::nullopt;
  return messages.back().id;
}

bool canRedoReply(const OrvaneCore::UUID& message, const std::optional<OrvaneCore::UUID>& lastReply, bool canStartTurn,
                  bool hasActiveAgent) {
  return lastReply && *lastReply == message && canStartTurn && !hasActiveAgent;
}

bool canEditMessage(EngineKit::ChatRole role, bool canStartTurn, bool hasActiveAgent) {
  return role == EngineKit::ChatRole::user && canStartTurn && !hasActiveAgent;
}

}  // namespace Orvane
