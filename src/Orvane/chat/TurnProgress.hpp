// What one chat turn keeps while it runs, shared by the turn and its update
// handling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/memory/MemoryRecall.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <conc/Clock.hpp>

#include <Orvane/chat/ChatFlow.hpp>

namespace Orvane {

struct ChatFlow::TurnProgress {
  EngineKit::LoadedModel model;
  OrvaneCore::UUID thread;
  std::optional<std::string> refusalNote;
  TurnOutcome outcome = TurnOutcome::stopped;
  std::optional<ChatKit::MemoryRecall::Result> recalled;
  std::optional<EngineKit::LoadedModel> documentModel;
  bool finishedSeen = false;
  bool afterSummary = false;
  std::int64_t contentCount = 0;
  std::optional<conc::Instant> firstContentAt;
  std::optional<conc::Instant> lastShownAt;
  std::vector<ChatKit::StoredAttachment> turnAttachments;
};

}  // namespace Orvane
