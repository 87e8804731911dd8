/*
 * Sends streamed text through an optional reasoning emitter that labels segments, then passes only
 * the response segments through the stop matcher. Either stage may hold text back, so a run feeds
 * its chunks in order and finishes once to drain the emitter first and the matcher second.
 */
#include <MLXHelperEngine/TextSplitter.hpp>

#include <LMCommon/json/PlainValue.hpp>

namespace MLXHelperEngine {

using MLXHelperCore::GenerationEvent;
using Segment = LMCommon::ReasoningEventEmitter::Segment;

TextSplitter TextSplitter::make(const std::optional<LMCommon::ReasoningConfig>& reasoning, bool splitsReasoning,
                                bool primedInside, std::vector<std::string> stops, bool constrainedToJSON) {
  std::optional<LMCommon::ReasoningEventEmitter> emitter;
  if (splitsReasoning && reasoning) emitter.emplace(*reasoning, primedInside);
  MLXHelperCore::StopMatcher::StopGate gate;
  // The gate parses the text before a stop string: one found after `{"a":1}` counts, one found
  // after `{"a":` does not.
  if (constrainedToJSON)
    gate = [](std::string_view before) { return LMCommon::PlainValue::accept(before.begin(), before.end()); };
  return TextSplitter(std::move(emitter), std::move(stops), std::move(gate));
}

void TextSplitter::handle(const std::vector<Segment>& segments, std::vector<GenerationEvent>& out) {
  for (const auto& segment : segments) {
    // Checked for each segment, because a stop found in one must also drop the later ones of the
    // same chunk, reasoning included.
    if (matcher_.stopped()) return;
    if (segment.kind == Segment::Kind::reasoning) {
      if (!segment.text.empty()) out.push_back(GenerationEvent::reasoning(segment.text));
      continue;
    }
    auto released = matcher_.process(segment.text);
    if (!released.empty()) out.push_back(GenerationEvent::content(std::move(released)));
  }
}

std::vector<GenerationEvent> TextSplitter::feed(std::string_view chunk) {
  std::vector<GenerationEvent> out;
  if (emitter_)
    handle(emitter_->process(chunk), out);
  else
    handle({Segment::response(std::string(chunk))}, out);
  return out;
}

std::vector<GenerationEvent> TextSplitter::finish() {
  std::vector<GenerationEvent> out;
  if (emitter_) handle(emitter_->finalize(), out);
  // Read after the emitter's tail went through the matcher, since that tail can itself complete a
  // stop string; held text is then dropped.
  const bool stopped = matcher_.stopped();
  auto held = matcher_.finalize();
  if (!stopped && !held.empty()) out.push_back(GenerationEvent::content(std::move(held)));
  return out;
}

}  // namespace MLXHelperEngine
