// The agent's reader of chat sessions: which sessions it may read (its own
// always; another only in power mode, and only of its own project unless the
// user allowed reading across projects), and a numbered slice of the messages
// as plain text for the model.
#include <Orvane/agent/AgentController.hpp>

#include <algorithm>

#include <ChatKit/store/ChatStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

namespace {

constexpr std::int64_t maxReadLimit = 50;
constexpr std::size_t maxLineCharacters = 800;

std::optional<OrvaneCore::UUID> projectOf(ChatKit::ChatStore& store, const OrvaneCore::UUID& thread) {
  try {
    if (auto found = store.thread(thread)) return found->projectID;
  } catch (...) {}
  return std::nullopt;  // a failed lookup counts as a thread without a project
}

conc::Task<std::string> readSession(OrvaneCore::UUID ownThread, bool isBeginner, bool allowReadOtherSessions,
                                    std::shared_ptr<ChatKit::ChatStore> store, std::string sessionID,
                                    std::int64_t offset, std::int64_t limit) {
  const auto id = OrvaneCore::UUID::parse(sessionID);
  if (!id) co_return "Invalid session UUID.";
  if (*id != ownThread) {
    if (isBeginner) co_return "Reading other sessions is only available in Power mode.";
    if (!allowReadOtherSessions) {
      co_await conc::hopTo(conc::globalExecutor());
      const auto own = projectOf(*store, ownThread);
      const auto other = projectOf(*store, *id);
      if (!own || !other || *own != *other) {
        co_return "Reading sessions from other projects is disabled. Enable 'Allow agents to read other sessions' "
                  "in Settings \u2192 Coding.";
      }
    }
  }
  co_await conc::hopTo(conc::globalExecutor());
  std::vector<ChatKit::StoredMessage> messages;
  try {
    messages = store->messages(*id);
  } catch (...) {
    messages.clear();  // a failed read counts as no messages
  }
  // The values come from the model: never index outside the list.
  offset = std::max<std::int64_t>(offset, 0);
  limit = std::clamp<std::int64_t>(limit, 1, maxReadLimit);
  const auto count = static_cast<std::int64_t>(messages.size());
  if (offset >= count) co_return "No messages found in that session.";
  const auto end = offset + std::min(limit, count - offset);
  std::string text;
  for (auto at = offset; at < end; ++at) {
    const auto& message = messages[static_cast<std::size_t>(at)];
    if (!text.empty()) text += '\n';
    text += "[" + std::to_string(at) + "] " + std::string(OrvaneCore::rawValue(message.role)) + ": ";
    text += OrvaneCore::TextUnits::leadingCharacters(message.content, maxLineCharacters);
  }
  co_return text;
}

}  // namespace

AgentController::SessionReader AgentController::sessionReader(OrvaneCore::UUID ownThread, bool isBeginner,
                                                              bool allowReadOtherSessions,
                                                              std::shared_ptr<ChatKit::ChatStore> store) {
  return [=](std::string sessionID, std::int64_t offset, std::int64_t limit) {
    return readSession(ownThread, isBeginner, allowReadOtherSessions, store, std::move(sessionID), offset, limit);
  };
}

}  // namespace Orvane
