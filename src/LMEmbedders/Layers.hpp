// Small layer helpers the embedding families share. Layer normalisation and
// the calls of linear and embedding layers that the loader may have swapped
// for their quantised forms are the text models' own.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/LayerNorm.hpp>
#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMEmbedders {

using LMText::applyEmbedding;
using LMText::applyLinear;
using LMText::LayerNorm;

// A linear layer of either kind applied to x.
arrays::Array applyLinear(const arrays::nn::Module& layer, const arrays::Array& x);
// Whether the layer is a linear layer of either kind.
bool isLinear(const arrays::nn::Module& layer);

// The additive attention mask of a padding mask [B, T]: log(mask) in `dtype`
// as [B, 1, 1, T], 0 for kept keys and minus infinity for padding.
arrays::Array additivePaddingMask(const arrays::Array& mask, arrays::Dtype dtype);

// A single sequence [T] becomes a batch of one [1, T].
arrays::Array asBatch(const arrays::Array& x);

// Prints the truncation warning and cuts the token axis of every present
// array to `limit` when the tokens exceed a positive limit.
void truncateToPositionLimit(std::int64_t limit, arrays::Array& inputs, std::optional<arrays::Array>& positionIds,
                             std::optional<arrays::Array>& tokenTypeIds, std::optional<arrays::Array>& attentionMask);

// Every occurrence of each `from` replaced by its `to`, rule after rule.
std::string replacingAll(std::string key, const std::vector<std::pair<std::string, std::string>>& rules);

}  // namespace LMEmbedders
