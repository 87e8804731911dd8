// Splits one run's streamed text into reasoning and answer events and cuts
// the answer at the request's stop strings. Reasoning text never passes the
// stop matcher, so a stop string inside it does not end the run.
#pragma once

#include <MLXHelperCore/GenerationEvent.hpp>
#include <MLXHelperCore/StopMatcher.hpp>

#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/reasoning/ReasoningEventEmitter.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MLXHelperEngine {

class TextSplitter {
 public:
  // Without an emitter every chunk is answer text.
  TextSplitter(std::optional<LMCommon::ReasoningEventEmitter> emitter, std::vector<std::string> stops,
               MLXHelperCore::StopMatcher::StopGate gate = {})
      : emitter_(std::move(emitter)), matcher_(std::move(stops), std::move(gate)) {}
  // With an emitter only when the run splits reasoning and the model has a
  // reasoning convention; `primedInside` when the prompt opened the block.
  // While the answer is constrained to JSON, a stop string ends it only where
  // the answer so far is a complete JSON value; elsewhere it is answer text.
  static TextSplitter make(const std::optional<LMCommon::ReasoningConfig>& reasoning, bool splitsReasoning,
                           bool primedInside, std::vector<std::string> stops, bool constrainedToJSON = false);

  // The content and reasoning events that this chunk releases, in order.
  std::vector<MLXHelperCore::GenerationEvent> feed(std::string_view chunk);
  // The events still held back; called once, at the end of generation.
  std::vector<MLXHelperCore::GenerationEvent> finish();
  // Whether a stop string has been found; nothing is released afterwards.
  bool hasStopped() const { return matcher_.stopped(); }

 private:
  void handle(const std::vector<LMCommon::ReasoningEventEmitter::Segment>& segments,
              std::vector<MLXHelperCore::GenerationEvent>& out);

  std::optional<LMCommon::ReasoningEventEmitter> emitter_;
  MLXHelperCore::StopMatcher matcher_;
};

}  // namespace MLXHelperEngine
