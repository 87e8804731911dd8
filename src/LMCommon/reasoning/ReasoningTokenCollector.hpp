// Reasoning splitting fed with generated token ids: each token is detokenized
// incrementally and the text split into reasoning and response segments.
#pragma once

#include <LMCommon/generation/NaiveStreamingDetokenizer.hpp>
#include <LMCommon/reasoning/ReasoningEventEmitter.hpp>

#include <memory>
#include <vector>

namespace LMCommon {

class ReasoningTokenCollector {
 public:
  ReasoningTokenCollector(const ReasoningConfig& config, bool primedInside, std::shared_ptr<const Tokenizer> tokenizer)
      : emitter_(config, primedInside), detokenizer_(std::move(tokenizer)) {}

  std::vector<ReasoningEventEmitter::Segment> ingest(TokenID token);
  std::vector<ReasoningEventEmitter::Segment> finalize() { return emitter_.finalize(); }

  // Every token handed in, whether it ended up in reasoning or not.
  const std::vector<TokenID>& reasoningTokenIDs() const { return reasoningTokenIDs_; }
  bool isInsideReasoning() const { return emitter_.isInsideReasoning(); }
  bool shouldStopAfterReasoning() const { return emitter_.hasClosedReasoning(); }

 private:
  ReasoningEventEmitter emitter_;
  NaiveStreamingDetokenizer detokenizer_;
  std::vector<TokenID> reasoningTokenIDs_;
};

// Guesses from a model identifier alone.
struct ReasoningHeuristics {
  static bool isLikelyReasoningModel(std::string_view modelIdentifier);
};

}  // namespace LMCommon
