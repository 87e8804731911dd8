// The root state's running chat turn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <ChatKit/records/TurnStats.hpp>
#include <EngineKit/ChatChunk.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

// Suggested follow-up prompts of an assistant reply.
struct FollowUps {
  UUID replyID;
  std::vector<std::string> prompts;
  bool operator==(const FollowUps&) const = default;
};

struct TurnState {
  explicit TurnState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  Observed<std::optional<UUID>> generatingThreadID{registrar, "generatingThreadID"};
  std::optional<UUID> generationTurnID;
  Observed<std::optional<UUID>> streamingMessageID{registrar, "streamingMessageID"};
  Observed<std::string> streamingText{registrar, "streamingText"};
  Observed<std::string> streamingReasoning{registrar, "streamingReasoning"};
  Observed<std::optional<EngineKit::PromptProgress>> promptProgress{registrar, "promptProgress"};
  Observed<std::optional<double>> liveTokensPerSecond{registrar, "liveTokensPerSecond"};
  Observed<std::optional<std::string>> chatRetryNote{registrar, "chatRetryNote"};
  std::optional<ChatKit::TurnStats> lastTurnStats;
  // True while the title step uses (or is expected to use) the chat model.
  bool titleSharesChatModel = true;
  Observed<std::optional<FollowUps>> followUps{registrar, "followUps"};
};

}  // namespace Orvane
