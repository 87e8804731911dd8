// The Qwen3.5 vision-language multi-token-prediction drafter: the same "mtp."
// head as the text drafter, over a Qwen35 vision-language target. Its
// attention layers rotate with the target's three-stream rotary embedding,
// every stream at the head's position plus the target's rope deltas, so a
// picture in the prompt shifts the head's positions as it shifts the
// target's.
#pragma once

#include <LMVision/families/qwen35/Qwen35Configuration.hpp>
#include <LMVision/families/qwenvl/Qwen3VLLanguage.hpp>

#include <LMText/families/hybrid/Qwen35MTP.hpp>

#include <LMVision/registry/VLMDrafterRegistrations.hpp>

namespace LMVision {

class Qwen35VLMNextNPredictor : public LMText::Qwen35MTPPredictor {
 public:
  using LMText::Qwen35MTPPredictor::Qwen35MTPPredictor;
  std::string typeName() const override { return "Qwen35VLMNextNPredictor"; }
};

class Qwen35VLMNextNDraftModel : public LMText::Qwen35MTPDraftModel {
 public:
  // From the text part of the folder's configuration.
  Qwen35VLMNextNDraftModel(const Qwen35Configuration& configuration, bool preconvertedNorms);
  std::string typeName() const override { return "Qwen35VLMNextNDraftModel"; }

 protected:
  // Only a Qwen35 (or Qwen35MoE) vision-language model.
  Borrowed borrow(LMCommon::LanguageModel& target) const override;
  arrays::Array runHead(const arrays::Array& embeddings, const arrays::Array& hidden, LMCommon::KVCacheList& cache,
                        std::int64_t offset, const std::optional<arrays::Array>& positionDeltas) const override;

 private:
  Qwen3VLLanguage::RotaryEmbedding rotary_;
};

// [3, B, L] int32: offset .. offset + L - 1 in every row, plus each row's
// delta (one value for all rows; fewer values than rows repeat as a whole,
// more are cut), the same in all three streams.
arrays::Array nextNPositionIds(std::int64_t batch, std::int64_t length, std::int64_t offset,
                               const std::optional<arrays::Array>& deltas);

}  // namespace LMVision
