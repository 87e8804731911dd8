// Memory around a chat turn: whether a chat may use memory at all, the
// embedder memory code uses now, the text a turn recalls for, the recall with
// its scopes and budget (marking what it gives as used), the memories the
// last reply was given and opening the memory settings.
#include <algorithm>
#include <chrono>
#include <exception>

#include <ChatKit/memory/MemoryRecall.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <EngineKit/EngineClient.hpp>

#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/AgentSessionControl.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

// Takes its arguments by value so that they live in this frame while the recall runs away from the
// main executor.
conc::Task<ChatKit::MemoryRecall::Result> recallOffMain(std::string query,
                                                        std::shared_ptr<ChatKit::MemoryStore> memories,
                                                        std::vector<ChatKit::MemoryScope> scopes, std::int64_t budget,
                                                        std::optional<ChatKit::MemoryEmbedder> embedder) {
  co_await conc::hopTo(conc::globalExecutor());
  auto recalling =
      ChatKit::MemoryRecall::recall(std::move(query), *memories, std::move(scopes), budget, std::move(embedder));
  co_return co_await std::move(recalling);
}

conc::Task<void> markRecalledUsed(std::shared_ptr<ChatKit::MemoryStore> memories, std::vector<UUID> ids) {
  co_await conc::hopTo(conc::globalExecutor());
  memories->markUsed(ids, std::chrono::system_clock::now());
}

}  // namespace

// Needs active memory, a memory store, a chat that is not private and a loaded model. Only the
// model's presence counts here, not which one it is.
bool MemoryFlow::memoryAvailable(const UUID& thread, const std::optional<EngineKit::LoadedModel>& model) const {
  if (!state_.settings().memoryActive() || !state_.services().memories) return false;
  // A chat found in neither list does not block.
  if (chatFlow().isThreadPrivate(thread, false)) return false;
  return model.has_value();
}

std::optional<ChatKit::MemoryEmbedder> MemoryFlow::memoryEmbedder() const { return loadedMemoryEmbedder(state_); }

// The first loaded model that was requested for embeddings only wins; models loaded for chatting
// are passed over even if they come earlier in the list.
std::optional<ChatKit::MemoryEmbedder> loadedMemoryEmbedder(const AppState& state) {
  for (const auto& loaded : state.models.loadedModels()) {
    if (!loaded.request.embeddingsOnly) continue;
    return ChatKit::MemoryEmbedder::overEngine(loaded.request.modelID.rawValue(),
                                               std::make_shared<const EngineKit::EngineClient>(loaded));
  }
  return ChatKit::MemoryEmbedder::system();
}

// Text that was passed in is used as it stands. When it is missing or empty, the newest stored
// user message takes its place; the result is empty if the messages can't be read or none is from
// the user.
conc::Task<std::optional<std::string>> MemoryFlow::recallQuery(UUID thread, std::optional<std::string> text) {
  if (text && !text->empty()) co_return text;
  const auto self = state_.shared_from_this();
  auto reading = readStoredMessages(state_.services().store, thread);
  const auto stored = co_await std::move(reading);
  if (!stored) co_return std::nullopt;
  for (auto it = stored->rbegin(); it != stored->rend(); ++it) {
    if (it->role == EngineKit::ChatRole::user) co_return it->content;
  }
  co_return std::nullopt;
}

// An empty result means that the turn goes on without memories: memory is unavailable, the agent
// has it off, the recall failed or nothing matched. A cancellation is thrown on instead.
conc::Task<std::optional<ChatKit::MemoryRecall::Result>> MemoryFlow::recallMemories(
    std::string query, UUID thread, std::optional<EngineKit::LoadedModel> model) {
  const auto self = state_.shared_from_this();
  const auto memories = state_.services().memories;
  if (!memoryAvailable(thread, model) || !memories) co_return std::nullopt;

  // Listed chats only: an archived chat searches no project.
  std::optional<UUID> project;
  for (const auto& chat : state_.chats.threads()) {
    if (chat.id != thread) continue;
    project = chat.projectID;
    break;
  }
  std::optional<std::string> agentName;
  if (const auto persona = agentSessions().sessionPersona(thread)) {
    // Off ends the recall before any search. Scope passes the agent's name on to the choice of
    // scopes, while on leaves the name empty, as for a chat without an agent.
    switch (persona->options.memory) {
      case AgentKit::AgentMemoryMode::off: co_return std::nullopt;
      case AgentKit::AgentMemoryMode::scope: agentName = persona->name; break;
      case AgentKit::AgentMemoryMode::on: break;
    }
  }
  auto scopes = ChatKit::MemoryScope::recallScopes(agentName, project);
  // A negative budget in the settings counts as 0.
  const std::int64_t budget = std::max<std::int64_t>(0, state_.settings().memoryBudget());

  std::optional<ChatKit::MemoryRecall::Result> result;
  try {
    auto recalling = recallOffMain(std::move(query), memories, std::move(scopes), budget, memoryEmbedder());
    result = co_await std::move(recalling);
  } catch (const conc::CancellationError&) {
    // Passed on so that a cancelled turn ends as cancelled and is not logged as a failed recall.
    throw;
  } catch (const std::exception& e) {
    if (state_.services().log) state_.services().log->error(std::string("memory recall failed: ") + e.what());
    co_return std::nullopt;
  }
  // Returning here also keeps an empty list of ids from being marked as used.
  if (result->items.empty()) co_return std::nullopt;

  // The ids are copied out because the marking takes its list over, while the result itself is
  // still to be returned.
  std::vector<UUID> ids;
  ids.reserve(result->items.size());
  for (const auto& item : result->items) ids.push_back(item.id);
  try {
    auto marking = markRecalledUsed(memories, std::move(ids));
    co_await std::move(marking);
  } catch (const conc::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // The turn still gets its memories; only their use goes uncounted.
  }
  co_return result;
}

// Looks only at the newest assistant message shown. If that reply has no recorded memories the
// answer is empty, even when an older reply had some.
std::optional<std::vector<ChatKit::MemoryItem>> MemoryFlow::memoriesUsedByLastReply() const {
  const auto& shown = state_.chats.messages();
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (it->role != EngineKit::ChatRole::assistant) continue;
    const auto& used = state_.memory.memoryUsed();
    const auto found = used.find(it->id);
    if (found == used.end()) return std::nullopt;
    return found->second;
  }
  return std::nullopt;
}

void MemoryFlow::openMemorySettings() {
  // The tab is chosen before the window opens, and set only if it differs from the current one.
  // Without a window callback, only the tab changes.
  if (state_.links.settingsTab() != OrvaneCore::SettingsSection::memory)
    state_.links.settingsTab.set(OrvaneCore::SettingsSection::memory);
  if (state_.openSettingsWindow) state_.openSettingsWindow();
}

}  // namespace Orvane
