// The rules by which one transcript row picks what it shows: its kind, the
// streamed reply's text and bubble, the reasoning label, the reply body
// (status line, Markdown or a placeholder), the compaction marker's parts,
// the footer figures and which actions are enabled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/StoredMessage.hpp>

namespace Orvane {

enum class MessageRowKind { user, assistant, compaction, plain };
MessageRowKind messageRowKind(const ChatKit::StoredMessage& message);

// A compaction marker: "[Compacted 12 earlier messages]", a blank line and
// the hand-off summary.
struct CompactionMarker {
  std::string title;
  std::string handoffSummary;  // empty: no summary to show
  bool operator==(const CompactionMarker&) const = default;
};
CompactionMarker compactionMarker(std::string_view content);

// "Thinking…" while streamed, "Thought for N s" from half a second of
// reasoning on, else "Reasoning".
std::string reasoningLabel(bool isStreamed, std::optional<std::int64_t> reasoningMs);

// A reply's bubble shows unless it is a stored reply of blank text that only
// carries tool calls.
bool showsBubble(bool isStreamed, std::string_view shownText, bool hasToolCalls);

// What a reply's bubble holds below the reasoning.
enum class ReplyBody { statusLine, markdown, placeholder };
ReplyBody replyBody(bool isStreamed, std::string_view shownText);
// The placeholder of a finished reply without text.
std::string_view replyPlaceholder(std::string_view shownReasoning);

// The footer: the time (formatted by the caller), then the token count, the
// speed and the first token's time, those that are present, joined by " · ".
std::string footerLine(std::string_view time, const ChatKit::StoredMessage& message);

// The id of the last message when it is an assistant reply.
std::optional<OrvaneCore::UUID> lastReplyID(const std::vector<ChatKit::StoredMessage>& messages);
// Regenerate and Continue: only the last reply, only while a turn can start
// and no agent is active.
bool canRedoReply(const OrvaneCore::UUID& message, const std::optional<OrvaneCore::UUID>& lastReply, bool canStartTurn,
                  bool hasActiveAgent);
// Edit: a user message, while a turn can start and no agent is active.
bool canEditMessage(EngineKit::ChatRole role, bool canStartTurn, bool hasActiveAgent);

}  // namespace Orvane
