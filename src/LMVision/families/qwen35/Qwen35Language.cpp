#include <LMVision/families/qwen35/Qwen35Language.hpp>

#include <LMVision/families/qwenvl/Qwen3VLRopeIndex.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision::Qwen35Language {

using arrays::Array;
using arrays::Dtype;
using LMCommon::LMOutput;

MultimodalRotation::MultimodalRotation(const Qwen3VLLanguage::RotaryEmbedding& rotary, const Array& positions,
                                       Dtype dtype) {
  auto [cos, sin] = rotary(positions, dtype);
  cos_ = arrays::expandDims(cos, 1);
  sin_ = arrays::expandDims(sin, 1);
}

Array MultimodalRotation::rotate(const Array& x) const {
  const std::int64_t rotary = cos_.dim(-1), width = x.dim(-1);
  const Array head = rotary < width ? arrays::sliceAxis(x, -1, 0, rotary) : x;
  const Array turned = arrays::add(arrays::multiply(head, cos_), arrays::multiply(QwenVL::rotateHalf(head), sin_));
  if (rotary >= width) return turned;
  return arrays::concatenate({turned, arrays::sliceAxis(x, -1, rotary, width)}, -1);
}

LanguageModel::LanguageModel(LMText::Qwen35TextModel& text, const Qwen35Configuration& configuration)
    : text_(text),
      configuration_(configuration),
      rotary_(configuration.textConfiguration.rotaryDimensions(), configuration.textConfiguration.ropeTheta,
              configuration.mropeSection()) {}

std::int64_t LanguageModel::fullAttentionOffset(const LMCommon::LanguageModel::Caches* cache) const {
  const std::int64_t fa = text_.inner().firstFullAttentionLayer();
  if (!cache || fa < 0 || static_cast<std::size_t>(fa) >= cache->size()) return 0;
  const auto& entry = (*cache)[static_cast<std::size_t>(fa)];
  return entry ? entry->offset() : 0;
}

LMOutput LanguageModel::operator()(const Call& call, LMCommon::LanguageModel::Caches* cache,
                                   std::optional<LMOutput::State> state) const {
  LMOutput::State current = state ? std::move(*state) : LMOutput::State();
  const Array tokens = call.tokens.ndim() == 1 ? arrays::expandDims(call.tokens, 0) : call.tokens;
  const std::int64_t B = tokens.dim(0), L = tokens.dim(1);
  if (call.pixelValues) {
    current.set(precomputedPositionIdsKey(), std::optional<Array>());
    current.set(ropeDeltasKey(), std::optional<Array>());
  }
  const std::optional<Array> pre = current.get(precomputedPositionIdsKey());
  const std::optional<Array> deltas = current.get(ropeDeltasKey());
  const std::int64_t offset = fullAttentionOffset(cache);

  std::optional<Array> positions;
  const bool usableMask = call.textMask && call.textMask->ndim() == 2 && call.textMask->dim(-1) == L;
  if (call.positionIds) {
    positions = call.positionIds;
  } else if (call.textMask && !usableMask && call.textMask->dim(-1) == L) {
    // A mask of the right width but another rank: plain positions from the
    // cache offset in every attention layer.
  } else if (cache && offset != 0 && deltas) {
    Array d = arrays::reshape(arrays::astype(*deltas, Dtype::Int32), {-1});
    if (d.dim(0) < B)
      d = arrays::broadcastTo(arrays::sliceAxis(d, 0, 0, 1), {B});
    else if (d.dim(0) > B)
      d = arrays::sliceAxis(d, 0, 0, B);
    d = arrays::add(d, Array::scalar(static_cast<double>(offset), Dtype::Int32));
    const Array row =
        arrays::add(arrays::broadcastTo(arrays::arange(0, L, 1, Dtype::Int32), {B, L}), arrays::expandDims(d, 1));
    positions = arrays::contiguous(arrays::broadcastTo(arrays::expandDims(row, 0), {3, B, L}));
  } else if (pre && pre->dim(-1) >= offset + L) {
    positions = arrays::sliceAxis(*pre, 2, offset, offset + L);
  } else {
    const auto& vision = configuration_.visionConfiguration;
    RopeIndex index = qwen3VLRopeIndex(
        tokens, call.imageGrids, call.videoGrids, vision.spatialMergeSize,
        {configuration_.imageTokenId(), configuration_.videoTokenId(), configuration_.visionStartTokenId()},
        usableMask ? call.textMask : std::nullopt, 0);
    positions = index.positionIds;
    current.set(precomputedPositionIdsKey(), std::optional<Array>(index.positionIds));
    current.set(ropeDeltasKey(), std::optional<Array>(index.ropeDeltas));
  }

  const bool emit = current.get(LMCommon::mtpEmitFlagKey).value_or(false);
  const std::optional<std::int64_t> checkpoint = current.get(LMCommon::mtpCacheCheckpointIndexKey);
  Array h = call.inputEmbeddings ? *call.inputEmbeddings : embed(tokens);
  std::optional<MultimodalRotation> rotation;
  if (positions) rotation.emplace(rotary_, *positions, h.dtype());
  const Array hidden = text_.inner().run(std::move(h), cache, true, checkpoint, rotation ? &*rotation : nullptr);
  const Array logits = text_.head(hidden);

  if (emit) {
    current.set(LMCommon::mtpLastHiddenStatesKey, std::optional<Array>(hidden));
    const std::int64_t fa = text_.inner().firstFullAttentionLayer();
    LMCommon::KVCache* attention = cache && fa >= 0 && static_cast<std::size_t>(fa) < cache->size()
                                       ? (*cache)[static_cast<std::size_t>(fa)].get()
                                       : nullptr;
    LMCommon::SharedKV shared;
    if (attention) {
      const std::vector<Array> kv = attention->state();
      if (kv.size() == 2) shared.emplace("full_attention", std::make_pair(kv[0], kv[1]));
      current.set(LMCommon::mtpSharedKVOffsetsKey,
                  std::optional<LMCommon::MTPLayerKindCounts>({{"full_attention", attention->offset()}}));
    } else {
      current.set(LMCommon::mtpSharedKVOffsetsKey, std::optional<LMCommon::MTPLayerKindCounts>());
    }
    current.set(LMCommon::mtpSharedKVStatesKey, std::optional<LMCommon::SharedKV>(std::move(shared)));
    current.set(LMCommon::mtpSharedKVSourceIndicesKey,
                std::optional<LMCommon::MTPLayerKindCounts>({{"full_attention", fa}}));
    current.set(LMCommon::mtpPositionDeltasKey, current.get(ropeDeltasKey()));
  }
  return LMOutput(logits, std::move(current));
}

}  // namespace LMVision::Qwen35Language
