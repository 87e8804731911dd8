// The Gemma 4 assistant drafter: a small stack of Gemma 4 decoder layers
// without key or value projections of its own, attending over the keys and
// values the target model reported in its last step (no cache, no prefill).
// Each step reads the target's last hidden state (then its own) beside the
// target's embedding of the last token, and proposes the next token through
// a tied, untied or centroid-masked output head.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMText/families/gemma/Gemma4TextConfiguration.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMVision {

struct Gemma4AssistantConfiguration {
  LMText::Gemma4TextConfiguration textConfiguration;
  std::int64_t backboneHiddenSize = 1536;
  std::string modelType = "gemma4_assistant";
  bool tieWordEmbeddings = true;
  bool useOrderedEmbeddings = false;
  std::int64_t numCentroids = 2048;
  std::int64_t centroidIntermediateTopK = 32;
  std::int64_t blockSize = 4;
  std::vector<std::int64_t> targetLayerIds;

  // "text_config" is required; the rest take their defaults.
  static Gemma4AssistantConfiguration decode(const LMCommon::PlainValue& json);
  // The text settings' check, layer kinds other than full and sliding
  // attention, per-layer inputs (the drafter has none to give), sizes below
  // 1, and a masked head whose vocabulary is not a whole number of rows per
  // centroid or whose top-k exceeds the centroids; throws
  // ModelFactoryError::invalidConfiguration.
  void validate() const;
};

// "centroids" (hidden -> centroids) and "token_ordering" [V] int32: the
// vocabulary listed centroid by centroid.
class Gemma4AssistantMaskedEmbedder : public arrays::nn::Module {
 public:
  explicit Gemma4AssistantMaskedEmbedder(const Gemma4AssistantConfiguration& configuration);
  std::string typeName() const override { return "Gemma4AssistantMaskedEmbedder"; }
  // h [B, T, H] and the embedding table module -> logits [B, T, V]: the
  // tokens of the top-k centroids scored by h · their embedding, every other
  // token one below the smallest of those scores.
  arrays::Array operator()(const arrays::Array& h, const arrays::nn::Module& embedding) const;

 private:
  std::int64_t vocabulary_, centroids_, topK_, perCentroid_;
};

class Gemma4AssistantDraftModel : public LMCommon::MTPDrafterModel, public arrays::nn::Module {
 public:
  // Validates the configuration first.
  explicit Gemma4AssistantDraftModel(const Gemma4AssistantConfiguration& configuration);
  std::string typeName() const override { return "Gemma4AssistantDraftModel"; }

  // blockSize - 1 proposals [B, blockSize - 1]. A target that is not a
  // Gemma 4 vision model (either kind), missing shared keys and values for
  // a layer kind, or an untied head without "lm_head" throw
  // LMCommon::MTPDrafterTargetError, which ends speculation for the request.
  arrays::Array draftBlock(LMCommon::LanguageModel& target, const arrays::Array& lastToken,
                           const arrays::Array& lastHidden, const LMCommon::SharedKV& sharedKV,
                           const std::optional<arrays::Array>& positionDeltas, std::int64_t queryOffset,
                           std::int64_t blockSize, const LMCommon::LogitSampler& sampler) override;

  // x [B, T, 2·Hb] -> (next hidden [B, T, Hb], logits [B, T, V]). Shared
  // sliding keys longer than the drafter's window are cut to the last
  // window's keys.
  std::pair<arrays::Array, arrays::Array> forward(const arrays::Array& x, const LMCommon::SharedKV& sharedKV,
                                                  std::int64_t positionOffset) const;

  // A tied head's weights dropped; the token ordering stored as int32.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::MTPDrafterModel::sanitize;

  const Gemma4AssistantConfiguration& configuration() const { return configuration_; }

 private:
  Gemma4AssistantConfiguration configuration_;
  std::vector<std::string> layerTypes_;
};

}  // namespace LMVision
