/*
 * Turns generated tokens into text for the reasoning splitter, and guesses from a model's name
 * whether it reasons.
 */
#include <LMCommon/reasoning/ReasoningTokenCollector.hpp>

#include <algorithm>
#include <cctype>

namespace LMCommon {

std::vector<ReasoningEventEmitter::Segment> ReasoningTokenCollector::ingest(TokenID token) {
  reasoningTokenIDs_.push_back(token);
  detokenizer_.append(token);
  auto text = detokenizer_.next();
  // The token is already recorded, though it has completed no text yet.
  if (!text) return {};
  return emitter_.process(*text);
}

bool ReasoningHeuristics::isLikelyReasoningModel(std::string_view modelIdentifier) {
  // Matching works on a lower-case copy, so "Qwen3-8B" contains "qwen3".
  std::string lowered(modelIdentifier);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* marker : {"qwen3", "deepseek-r1", "r1-distill"})
    if (lowered.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace LMCommon
