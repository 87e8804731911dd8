// Memory in the running application: recall for a chat turn, extraction once
// a chat has gone quiet (with its tries and the flush at quit), edits from the
// settings, forgetting unused memories, the chat history switch and deleting
// all history.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/memory/MemoryEmbedder.hpp>
#include <ChatKit/memory/MemoryRecall.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <conc/Clock.hpp>
#include <conc/Task.hpp>

#include <Orvane/state/HandedOver.hpp>

namespace Orvane {

class AgentSessionControl;
class AppState;
class ChatTurnControl;
class HelperModels;

class MemoryFlow {
 public:
  static constexpr std::chrono::seconds memoryIdleDelay{120};
  static constexpr int memoryMaxTries = 3;
  // How long the quit flush waits past its limit for a cancelled extraction
  // to wind down before the quit goes on without it.
  static constexpr std::chrono::seconds memoryFlushGrace{2};
  static conc::Duration memoryRetryDelay(int tries);

  MemoryFlow(AppState& state, HelperModels& helpers) : state_(state), helpers_(helpers) {}
  MemoryFlow(const MemoryFlow&) = delete;
  MemoryFlow& operator=(const MemoryFlow&) = delete;
  // The chat flow, made after this one, hands itself over once it is made.
  void useChat(ChatTurnControl& chat) { chat_.set(chat); }
  // So does the agent flow.
  void useAgents(AgentSessionControl& agents) { agents_.set(agents); }

  bool memoryAvailable(const OrvaneCore::UUID& thread, const std::optional<EngineKit::LoadedModel>& model) const;
  // The embedder memory writes use when the chat flow gives none: the loaded
  // embedding model, else the system's (MemoryRecallTurn.cpp).
  std::optional<ChatKit::MemoryEmbedder> memoryEmbedder() const;
  conc::Task<std::optional<std::string>> recallQuery(OrvaneCore::UUID thread, std::optional<std::string> text);
  conc::Task<std::optional<ChatKit::MemoryRecall::Result>> recallMemories(std::string query, OrvaneCore::UUID thread,
                                                                          std::optional<EngineKit::LoadedModel> model);
  std::optional<std::vector<ChatKit::MemoryItem>> memoriesUsedByLastReply() const;
  void openMemorySettings();
  void scheduleMemoryExtraction(const OrvaneCore::UUID& thread, conc::Duration delay, bool resetTries);
  conc::Task<void> extractMemories(OrvaneCore::UUID thread);
  // Returns once the pending extractions ended, or at the limit plus the grace.
  conc::Task<void> flushPendingMemories(conc::Duration limit);
  conc::Task<void> forgetUnusedMemories();
  void addMemory(std::string text, ChatKit::MemoryKind kind);
  void editMemoryText(OrvaneCore::UUID id, std::string text);
  // Runs the change, shows its failure in the status line and raises
  // `memoryVersion` either way.
  using MemoryChange = std::function<conc::Task<void>(std::shared_ptr<ChatKit::MemoryStore>)>;
  conc::Task<void> changeMemories(MemoryChange change);
  conc::Task<void> setHistoryEnabled(bool enabled);
  void deleteAllHistory();

 private:
  // The chat flow; throws std::logic_error before it was handed over.
  ChatTurnControl& chatFlow() const { return chat_.get(); }
  // The agent flow's sessions; throws std::logic_error before they were handed over.
  AgentSessionControl& agentSessions() const { return agents_.get(); }

  AppState& state_;
  HelperModels& helpers_;
  HandedOver<ChatTurnControl> chat_;
  HandedOver<AgentSessionControl> agents_;
};

// The embedder of the loaded embedding model, else the system's.
std::optional<ChatKit::MemoryEmbedder> loadedMemoryEmbedder(const AppState& state);

}  // namespace Orvane
