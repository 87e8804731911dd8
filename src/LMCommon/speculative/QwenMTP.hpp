// What the Qwen multi-token-prediction drafters share: turning a checkpoint's
// weights into those of its prediction head (only the "mtp." tensors, experts
// stacked for the switch layers, norm weights shifted when asked), drafting a
// block of tokens through the head, sampling a seed token from a hidden
// state, and the token shapes the drafters work with.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/generation/LogitSampler.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>

namespace LMCommon {

// Keeps the "mtp." entries; per head layer (at least one, even for a count of
// 0) moves per-expert projections (when numExperts > 0 and expert 0's up
// projection exists) and fused ".experts.gate_up_proj" / ".experts.down_proj"
// tensors under ".switch_mlp.<proj>.weight", experts stacked on the first
// axis; with shiftNormWeights adds 1 to every one-dimensional norm weight.
// Throws arrays::nn::UpdateError naming a per-expert key that is missing.
WeightMap qwenMTPSanitizeWeights(WeightMap weights, std::int64_t mtpNumHiddenLayers, std::int64_t numExperts,
                                 bool shiftNormWeights);

// (embedded token, hidden state, caches, position) -> the next hidden state.
using MTPForward = std::function<arrays::Array(const arrays::Array&, const arrays::Array&, KVCacheList&, std::int64_t)>;

// blockSize - 1 tokens drafted one after another through the head, as
// [batch, blockSize - 1]. The logit head is lmHead when given, else the
// target's embedding used as a tied output layer. Requires blockSize >= 2
// and a non-empty cache list (std::invalid_argument otherwise).
arrays::Array draftMTPTokenBlock(const arrays::nn::Module& targetEmbedTokens, const arrays::nn::Module* lmHead,
                                 const arrays::nn::Module& inputEmbedding, const arrays::Array& lastToken,
                                 const arrays::Array& lastHidden, std::int64_t queryOffset, std::int64_t blockSize,
                                 const LogitSampler& sampler, KVCacheList& cache, const MTPForward& forward);

// One token per row from the last position of `hidden`, as [rows, 1].
arrays::Array sampleMTPSeed(const arrays::Array& hidden, const arrays::nn::Module& targetEmbedTokens,
                            const arrays::nn::Module* lmHead, const LogitSampler& sampler);

// [n] becomes [1, n]; any other shape is returned unchanged.
arrays::Array normalizedMTPTokenBatch(const arrays::Array& tokens);
// [n] becomes [1, n] first; then the last column, as [rows, 1].
arrays::Array normalizedMTPColumn(const arrays::Array& tokens);

}  // namespace LMCommon
