// The calls of the chat flow into work that other areas of the application
// own: the coding agent's controller, slash and custom commands, the turn's
// sampling and web search, document search, memories, titles, the chat
// queue's continuation, attachments and the usage report. An unset call does
// nothing (or gives nothing, or refuses), so that the chat flow runs on its
// own until the owning area fills it in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <AgentKit/commands/CustomCommand.hpp>
#include <ChatKit/retrieval/DocumentContext.hpp>
#include <ChatKit/settings/GenerationSettings.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/TurnStats.hpp>
#include <ChatKit/turn/ChatWebSearch.hpp>
#include <ChatKit/memory/MemoryEmbedder.hpp>
#include <ChatKit/memory/MemoryRecall.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/models/SamplingPreset.hpp>
#include <conc/Task.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/chat/ComposerSources.hpp>

namespace ChatKit {
class ChatSession;
}

namespace Orvane {

class AgentController;

// How a chat turn ended; only a finished turn lets the next waiting chat
// message go.
enum class TurnOutcome { finished, stopped, failed };

// What the start of a turn notes about its settings, for the completion of
// the settings inside the turn.
struct TurnNotes {
  bool powerMode = false;
  // Power mode with a temperature other than 0.7.
  bool customTemperature = false;
  // Power mode with 0 < top-p < 1.
  bool effectiveTopP = false;
  // The catalogue's sampling of the chat model; none for the on-device model.
  std::optional<OrvaneCore::ModelSampling> catalogueSampling;
  // The operating system's on-device model takes no preset and no budget.
  bool onDevice = false;
  bool operator==(const TurnNotes&) const = default;
};

// The document passages of a turn, and the embedding model that document
// search loaded next to the chat model for it (unloaded after the turn).
struct DocumentRetrieval {
  std::optional<ChatKit::RetrievalContext> context;
  std::optional<EngineKit::LoadedModel> model;
};

// The wait of deleting for a stopped controller: returns once its turn task
// and event consumer have ended (unset: deleting does not wait).
struct AgentCalls {
  std::function<conc::Task<void>(std::shared_ptr<AgentController>)> waitUntilStopped;
};

struct ChatFlowCalls {
  AgentCalls agent;
  // Runs a built-in slash command; true when it handled the text.
  std::function<bool(const std::string& text)> handleSlashCommand;
  // The custom command typed at the start of the text and its expanded text.
  std::function<std::optional<std::pair<AgentKit::CustomCommand, std::string>>(const std::string& text)>
      expandCustomCommand;
  // The rows that can complete the composer's "@" mention query; unset: none.
  std::function<std::vector<MentionCandidate>(const std::string& query)> mentionCandidates;
  // Completes the settings inside the turn (thread sampling, presets,
  // thinking budget). Unset: the settings stay as the start made them.
  std::function<conc::Task<ChatKit::GenerationSettings>(ChatKit::GenerationSettings, TurnNotes, UUID thread)>
      completeSettings;
  // The embedder that memory writes use now; unset: the root state's own
  // choice (see memory/MemoryEmbedderNow.hpp).
  std::function<std::optional<ChatKit::MemoryEmbedder>()> memoryEmbedder;
  // Starts the title step for the session of a turn that ended.
  std::function<void(std::shared_ptr<const ChatKit::ChatSession>)> startTitleTask;
  // Sends the thread's next waiting chat message after a finished turn.
  std::function<void(UUID thread)> continueChatQueue;
};

}  // namespace Orvane
