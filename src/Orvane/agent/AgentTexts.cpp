// The controller's pure functions: the retry notice, the title a thread takes
// from its first request, the git line of a project, and the two readings of
// a chat's stored messages under the compaction convention (the history a new
// session starts from, and the messages a new summary replaces).
#include <Orvane/agent/AgentController.hpp>

#include <algorithm>

#include <AgentKit/context/ContextCompactor.hpp>
#include <ChatKit/records/ChatThread.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

using AgentKit::TurnRecovery::Failure;
using EngineKit::ChatRole;

// Picks the notice from the reason for the retry. A fatal failure has no text of its own: it
// breaks out of the switch to the last return, together with any reason the switch does not list.
std::string AgentController::retryNotice(std::int64_t attempt, Failure reason) {
  switch (reason) {
    case Failure::contextOverflow:
      return "The conversation outgrew the model's context. Summarised the earlier part; trying again\u2026";
    case Failure::transient:
      // The number shown is one above the value passed in: attempt 1 reads "(attempt 2)".
      return "The engine didn't answer. Trying again (attempt " + std::to_string(attempt + 1) + ")\u2026";
    case Failure::fatal: break;
  }
  return "The model wrote a tool call that could not be read. Asking it again\u2026";
}

namespace {

// The text's lines, split at U+000A to U+000D, CR LF, U+0085, U+2028 and
// U+2029.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Read as unsigned, because where char is signed the lead bytes 0xC2 and 0xE2 would be
    // negative and never match below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t breakLength = 0;
    if (c >= 0x0A && c <= 0x0D) {
      // CR LF is one break of two bytes, so "a\r\nb" gives "a" and "b" with no empty line between
      // them.
      breakLength = (c == 0x0D && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  // The rest after the last break is added even when it is empty: "a\n" gives "a" and "", and an
  // empty text gives one empty line. The views point into the caller's text, which must outlive
  // them.
  out.push_back(text.substr(start));
  return out;
}

// Both tests are needed: a user message that happens to begin with the prefix is conversation, and
// a system message without it is no summary.
bool isSummary(const ChatKit::StoredMessage& message) {
  return message.role == ChatRole::system && message.content.starts_with(AgentKit::ContextCompactor::summaryPrefix);
}

}  // namespace

// Takes the first non-empty line, trims it and shortens it to at most 60 characters plus an
// ellipsis. If nothing is left after trimming, the thread keeps the default title.
std::string AgentController::threadTitle(std::string_view text) {
  std::string_view line = text;
  for (const auto candidate : lines(text)) {
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
  }
  const std::string_view trimmed = OrvaneCore::TextUnits::trimmed(line);
  if (trimmed.empty()) return std::string(ChatKit::ChatThread::defaultTitle);
  const auto characters = OrvaneCore::TextUnits::characters(trimmed);
  constexpr std::size_t limit = 60;
  if (characters.size() <= limit) return std::string(trimmed);
  const auto& last = characters[limit - 1];
  // The limit counts characters, but substr needs bytes. The end of the 60th character's view,
  // measured from the start of the text, gives that length: 60 characters of two bytes each make
  // 120.
  std::string_view head = trimmed.substr(0, static_cast<std::size_t>(last.data() + last.size() - trimmed.data()));
  // Cuts back to the last space so that no word is split; a head without a space keeps all 60
  // characters.
  if (const auto space = head.rfind(' '); space != std::string_view::npos) head = head.substr(0, space);
  return std::string(head) + "\u2026";
}

std::string AgentController::gitStatusLine(std::string_view branch, std::int64_t dirtyCount) {
  if (dirtyCount >= 1) return std::string(branch) + " (" + std::to_string(dirtyCount) + " modified)";
  return std::string(branch);
}

// A summary is appended after messages it does not cover, so stored order is not the order the
// model needs. With u1 replaced by summary S and u2 kept, the store holds u1, u2, S and the result
// is S, u2. Replaced messages and other system messages are left out.
std::vector<EngineKit::ChatMessage> AgentController::sessionHistory(
    const std::vector<ChatKit::StoredMessage>& messages) {
  std::vector<EngineKit::ChatMessage> summaries;
  std::vector<EngineKit::ChatMessage> conversation;
  for (const auto& message : messages) {
    if (message.compactedInto) continue;
    if (isSummary(message)) {
      summaries.push_back(message.chatMessage());
    } else if (message.role != ChatRole::system) {
      conversation.push_back(message.chatMessage());
    }
  }
  summaries.insert(summaries.end(), std::make_move_iterator(conversation.begin()),
                   std::make_move_iterator(conversation.end()));
  return summaries;
}

// Counts storedCount over the same messages sessionHistory treats as conversation, oldest first;
// earlier summaries are added regardless of the count, since the new one replaces them too. For
// u1, a1, u2, a2 with a count of 3, the result is u1, a1, u2, or u1, a1 when the request is kept.
std::vector<OrvaneCore::UUID> AgentController::compactedMessageIDs(const std::vector<ChatKit::StoredMessage>& messages,
                                                                   std::int64_t storedCount, bool keepsRequest) {
  std::vector<const ChatKit::StoredMessage*> covered;
  std::vector<OrvaneCore::UUID> ids;
  for (const auto& message : messages) {
    if (message.compactedInto) continue;
    if (isSummary(message)) ids.push_back(message.id);
    if (message.role != ChatRole::system && static_cast<std::int64_t>(covered.size()) < storedCount) {
      covered.push_back(&message);
    }
  }
  if (keepsRequest) {
    const auto request = std::find_if(covered.rbegin(), covered.rend(),
                                      [](const ChatKit::StoredMessage* m) { return m->role == ChatRole::user; });
    // A reverse iterator's base() lies one past its element, so the step by next is what makes
    // erase hit the request itself.
    if (request != covered.rend()) covered.erase(std::next(request).base());
  }
  for (const auto* message : covered) ids.push_back(message->id);
  return ids;
}

}  // namespace Orvane
