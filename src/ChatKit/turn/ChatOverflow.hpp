// The rules for a chat whose history no longer fits the model's context:
// estimating a prompt's tokens without a tokenizer, when to compact, which
// earlier messages fold into a compaction marker and which stay, how the
// folded messages are written out for a summary or as excerpts, the marker's
// text and the notices shown to the person. A marker is a stored system
// message whose content begins "[Compacted "; the messages folded into it
// carry its id in `compactedInto` and stay in the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <EngineKit/ChatRequest.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

#include <ChatKit/records/StoredMessage.hpp>

namespace ChatKit::ChatOverflow {

// What a compaction of a chat's history did, as a turn reports it: how many
// earlier messages were folded into the marker, how many stayed, the estimated
// tokens of the rebuilt request, and whether a summary (rather than excerpts)
// stands for the folded messages.
struct Outcome {
  std::int64_t covered = 0;
  std::int64_t kept = 0;
  std::int64_t tokens = 0;
  bool summarised = false;

  bool operator==(const Outcome&) const = default;
};

// The messages to fold into a new marker (earlier markers among them) and
// the latest exchange that is sent in full after it, both in stored order.
struct Plan {
  std::vector<StoredMessage> older;
  std::vector<StoredMessage> kept;

  bool operator==(const Plan&) const = default;
};

// Characters kept of each user message and each earlier summary in a transcript.
inline constexpr std::size_t excerptLength = 600;
inline constexpr std::string_view markerPrefix = "[Compacted ";
inline constexpr std::string_view excerptsHeading =
    "No summary could be written, so these are excerpts of the earlier messages.";
inline constexpr std::string_view summarySystemPrompt = "You write short, accurate summaries of conversations.";
inline constexpr std::string_view summaryInstruction =
    "Summarise the earlier part of this conversation so that it can go on without it.\n"
    "Begin with what the user told about themselves and anything the user said to remember: names, places, numbers, "
    "wishes.\n"
    "Then say in a few sentences what was asked and what was answered. Leave out the wording of long answers.\n"
    "If the conversation begins with an earlier summary, carry over every fact in it: it is all that is left of what "
    "came before.\n"
    "Write plain sentences, under 200 words. Do not invent anything.\n\n"
    "Conversation to summarise:\n";

bool isCompactionMarker(const StoredMessage& message);

// Characters / 4 + 4 per message, plus 256 per image.
std::int64_t estimatedTokens(const std::vector<EngineKit::ChatMessage>& messages);
// The estimate above, raised to the engine's counts of the last reply since
// the newest live marker plus the estimate of what came after it.
std::int64_t estimatedTokens(const std::vector<StoredMessage>& stored,
                             const std::vector<EngineKit::ChatMessage>& request);
// Whether the prompt and the room kept for the reply overflow the context;
// never with a context of 0.
bool shouldSummarise(std::int64_t estimate, std::int64_t contextTokens, std::optional<std::int64_t> maxTokens);

// What to fold before `current` (the turn's user message), keeping the last
// `keep` messages when they start with a user message; nothing when there is
// nothing to fold.
std::optional<Plan> plan(const std::vector<StoredMessage>& messages, const StoredMessage& current, std::int64_t keep);
// A plan keeping the last exchange folds at least one message that is not a marker.
bool hasOlderMessages(const std::vector<StoredMessage>& messages, const StoredMessage& current);

// The messages written out in about 2 × `budget` characters (at least 800):
// earlier summaries first, then the newest messages that fit, oldest first,
// after a line saying how many older ones were left out.
std::string transcript(const std::vector<StoredMessage>& messages, std::int64_t budget);
// The streamed request for a summary of `older`, thinking switched off.
EngineKit::ChatRequest summaryRequest(std::string model, const std::vector<StoredMessage>& older,
                                      std::int64_t contextTokens);
// The text without "<think>" sections (an unclosed one runs to the end), trimmed.
std::string strippingThinking(std::string_view text);
std::string markerText(std::string_view summary, std::int64_t count);
std::string excerptsText(const std::vector<StoredMessage>& older, std::int64_t contextTokens);

// Notices for the person.
std::string summarisingNotice(std::int64_t count, bool ahead);
std::string excerptsNotice(std::int64_t count);
// The context length is written with the digit grouping of the user's locale.
std::string tooLongNotice(std::int64_t contextTokens);
// `number` with the digit grouping of the named locale ("de_DE"; "C" or an
// empty name: the root locale).
std::string groupedNumber(std::int64_t number, const std::string& localeName);

}  // namespace ChatKit::ChatOverflow

template <>
struct std::hash<ChatKit::ChatOverflow::Outcome> {
  std::size_t operator()(const ChatKit::ChatOverflow::Outcome& o) const {
    return OrvaneCore::hashFields(o.covered, o.kept, o.tokens, o.summarised);
  }
};

template <>
struct std::hash<ChatKit::ChatOverflow::Plan> {
  std::size_t operator()(const ChatKit::ChatOverflow::Plan& p) const {
    std::size_t h = 0;
    for (const auto* list : {&p.older, &p.kept}) {
      h = h * 31 + list->size();
      for (const auto& m : *list) h = h * 31 + std::hash<ChatKit::StoredMessage>()(m);
    }
    return h;
  }
};
