/*
 * Prepares the weights of a prediction head and drafts tokens with it. Weight preparation filters
 * a checkpoint's map down to the head, then renames, splits and stacks entries in place. Drafting
 * is a feedback loop: each pass takes the previous token's embedding and the previous hidden
 * state, and the logit head plus sampler turn the new hidden state into the next token. Tokens
 * stay in column shape, one row per sequence, between passes. The helpers find the concrete layer
 * type by dynamic cast, plain before quantised, and throw std::invalid_argument when neither fits.
 */
#include <LMCommon/speculative/QwenMTP.hpp>

#include <LMCommon/layers/ArrayIndex.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMCommon {

namespace {

// Starting the backward search at position 0 leaves that as the one place a match can be found, so
// this is a prefix test and not a search through the whole key.
bool keyStartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The size check comes first because the subtraction is unsigned and would wrap around for a text
// shorter than the suffix.
bool keyEndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Matched against the end of a key, so the entries that start with a dot apply in every layer of
// the head.
const std::array<const char*, 7> normSuffixes{
    "mtp.norm.weight",         "mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
    ".input_layernorm.weight", ".post_attention_layernorm.weight", ".q_norm.weight",
    ".k_norm.weight"};

// Removes the entry as it reads it, so consumed per-expert keys do not remain beside the stacked
// tensor. The value is copied out before the erase, which would leave a reference to it dangling.
arrays::Array take(WeightMap& weights, const std::string& key) {
  auto it = weights.find(key);
  if (it == weights.end()) throw arrays::nn::UpdateError("Missing weight " + key + " of the prediction head");
  arrays::Array value = it->second;
  weights.erase(it);
  return value;
}

// The output head: the given projection, plain or quantised, else the
// embedding (plain or quantised) as a tied linear layer.
arrays::Array logitHead(const arrays::nn::Module& targetEmbedTokens, const arrays::nn::Module* lmHead,
                        const arrays::Array& hidden) {
  // An unsupported projection throws instead of falling through to the embedding, which would
  // compute logits from other weights than the caller asked for.
  if (lmHead) {
    if (const auto* linear = dynamic_cast<const arrays::nn::Linear*>(lmHead)) return (*linear)(hidden);
    if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedLinear*>(lmHead)) return (*quantized)(hidden);
    throw std::invalid_argument("the output projection is not a linear layer");
  }
  if (const auto* embedding = dynamic_cast<const arrays::nn::Embedding*>(&targetEmbedTokens))
    return embedding->asLinear(hidden);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedEmbedding*>(&targetEmbedTokens))
    return quantized->asLinear(hidden);
  throw std::invalid_argument("the token embedding is not an embedding layer");
}

arrays::Array embed(const arrays::nn::Module& embedding, const arrays::Array& ids) {
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(&embedding)) return (*plain)(ids);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedEmbedding*>(&embedding)) return (*quantized)(ids);
  throw std::invalid_argument("the input embedding is not an embedding layer");
}

// Reads [n] as n rows of one token, giving [n, 1]; normalizedMTPTokenBatch reads the same shape as
// one row of n tokens.
arrays::Array asColumn(const arrays::Array& tokens) {
  return tokens.ndim() == 1 ? arrays::reshape(tokens, {tokens.dim(0), 1}) : tokens;
}

// Indexing with -1 drops the position axis, so the sampler sees one row of logits per sequence.
arrays::Array lastPositionSample(const arrays::Array& logits, const LogitSampler& sampler) {
  return sampler.sample(index(logits, {ArrayIndex::all(), -1, ArrayIndex::all()}));
}

}  // namespace

WeightMap qwenMTPSanitizeWeights(WeightMap weights, std::int64_t mtpNumHiddenLayers, std::int64_t numExperts,
                                 bool shiftNormWeights) {
  WeightMap head;
  for (auto& [key, value] : weights)
    if (keyStartsWith(key, "mtp.")) head.emplace(key, std::move(value));

  for (std::int64_t layer = 0; layer < std::max<std::int64_t>(1, mtpNumHiddenLayers); ++layer) {
    const std::string prefix = "mtp.layers." + std::to_string(layer) + ".mlp";
    // Expert 0's up projection stands for the whole set: once it is there, all three projections
    // of every expert must be too, or take throws. With 4 experts, 12 entries become 3.
    if (numExperts > 0 && head.count(prefix + ".experts.0.up_proj.weight")) {
      for (const char* projection : {"gate_proj", "up_proj", "down_proj"}) {
        std::vector<arrays::Array> experts;
        for (std::int64_t e = 0; e < numExperts; ++e)
          experts.push_back(take(head, prefix + ".experts." + std::to_string(e) + "." + projection + ".weight"));
        head[prefix + ".switch_mlp." + projection + ".weight"] = arrays::stack(experts, 0);
      }
    }
    if (auto it = head.find(prefix + ".experts.gate_up_proj"); it != head.end()) {
      const arrays::Array fused = it->second;
      head.erase(it);
      // Counted from the end, so leading axes such as a stacked expert axis do not matter. A fused
      // [8, 128, 32] is cut on axis 1 at 64: rows 0 to 63 become the gate projection, 64 to 127
      // the up projection.
      const int axis = static_cast<int>(fused.ndim()) - 2;
      const std::int64_t half = fused.dim(axis) / 2;
      head[prefix + ".switch_mlp.gate_proj.weight"] = arrays::sliceAxis(fused, axis, 0, half);
      head[prefix + ".switch_mlp.up_proj.weight"] = arrays::sliceAxis(fused, axis, half, fused.dim(axis));
    }
    if (auto it = head.find(prefix + ".experts.down_proj"); it != head.end()) {
      const arrays::Array down = it->second;
      head.erase(it);
      head[prefix + ".switch_mlp.down_proj.weight"] = down;
    }
  }

  if (shiftNormWeights)
    for (auto& [key, value] : head) {
      if (value.ndim() != 1) continue;
      // The added one takes the weight's own dtype, so the shift does not promote a half-precision
      // tensor.
      if (std::any_of(normSuffixes.begin(), normSuffixes.end(),
                      [&](const char* suffix) { return keyEndsWith(key, suffix); }))
        value = arrays::add(value, arrays::ones({}, value.dtype()));
    }
  return head;
}

arrays::Array draftMTPTokenBlock(const arrays::nn::Module& targetEmbedTokens, const arrays::nn::Module* lmHead,
                                 const arrays::nn::Module& inputEmbedding, const arrays::Array& lastToken,
                                 const arrays::Array& lastHidden, std::int64_t queryOffset, std::int64_t blockSize,
                                 const LogitSampler& sampler, KVCacheList& cache, const MTPForward& forward) {
  if (blockSize < 2) throw std::invalid_argument("draftMTPTokenBlock: the block size must be at least 2");
  if (cache.empty()) throw std::invalid_argument("draftMTPTokenBlock: the drafter has no caches");

  arrays::Array token = asColumn(lastToken);
  arrays::Array hidden = lastHidden;
  std::vector<arrays::Array> drafted;
  // With blockSize 4 and queryOffset 10, three passes run at positions 10, 11 and 12. The order is
  // fixed, since each pass needs the token and hidden state of the one before.
  for (std::int64_t i = 0; i < blockSize - 1; ++i) {
    const arrays::Array embedded = embed(inputEmbedding, token);
    hidden = forward(embedded, hidden, cache, queryOffset + i);
    token = asColumn(lastPositionSample(logitHead(targetEmbedTokens, lmHead, hidden), sampler));
    drafted.push_back(token);
  }
  return arrays::concatenate(drafted, 1);
}

arrays::Array sampleMTPSeed(const arrays::Array& hidden, const arrays::nn::Module& targetEmbedTokens,
                            const arrays::nn::Module* lmHead, const LogitSampler& sampler) {
  // The sample has one token per row; as a column first, so that a batch of
  // several rows keeps every row rather than being read as one row of tokens.
  return normalizedMTPColumn(asColumn(lastPositionSample(logitHead(targetEmbedTokens, lmHead, hidden), sampler)));
}

arrays::Array normalizedMTPTokenBatch(const arrays::Array& tokens) {
  return tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
}

arrays::Array normalizedMTPColumn(const arrays::Array& tokens) {
  const arrays::Array batch = normalizedMTPTokenBatch(tokens);
  const int last = static_cast<int>(batch.ndim()) - 1;
  if (batch.dim(last) == 1) return batch;
  // A slice of length one keeps the axis that an index would drop: [2, 5] is cut from 4 to 5 and
  // gives [2, 1].
  return arrays::sliceAxis(batch, last, batch.dim(last) - 1, batch.dim(last));
}

}  // namespace LMCommon
