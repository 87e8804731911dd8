// The records of a chat turn that the chat flow passes between its steps:
// how the turn ended, what its start noted about the settings, and the
// document passages with the embedding model loaded for them.
#pragma once

#include <optional>

#include <ChatKit/retrieval/DocumentContext.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/models/SamplingPreset.hpp>

namespace Orvane {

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

}  // namespace Orvane
