/*
 * Builds and runs a decoder-only text model, from JSON configuration through weight conversion to
 * logits. The model constructor first turns the configuration into one sliding-or-full flag per
 * layer, and those flags later choose both the attention mask and the cache of each layer. A
 * forward pass embeds the tokens, sends them through the blocks (attention, then routed experts,
 * each added to its input), normalises the result and applies the output head. Cache lists are
 * indexed by layer, so the list a caller passes in must follow the layer order that newCache
 * produces. Checkpoint weights go through sanitize so that their names and shapes fit the child
 * modules registered here. The message generator stands apart from the tensor code and only
 * reorders chat turns with several tool calls.
 */
#include <LMText/families/moe/GPTOSS.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/cache/QuantizedAttention.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchLinear.hpp>
#include <LMCommon/layers/YarnRoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

// The struct's default values do not make a key optional: only "rope_theta", "rope_scaling" and
// "layer_types" may be left out here. Values are checked for type alone; ranges and the length of
// "layer_types" are checked when a model is built.
GPTOSSConfiguration GPTOSSConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GPTOSSConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.localExperts = requiredInt(json, "num_local_experts");
  c.expertsPerToken = requiredInt(json, "num_experts_per_tok");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.headDim = requiredInt(json, "head_dim");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.slidingWindow = requiredInt(json, "sliding_window");
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(150000.0f);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"rope_scaling"});
  if (const PlainValue* types = decoding::optionalMember(json, "layer_types")) {
    if (!types->is_array()) throw LMCommon::DecodingError::typeMismatch({"layer_types"}, "Array");
    std::vector<std::string> list;
    // The element index goes into the error path, so a bad fourth entry is reported under
    // "layer_types", "3".
    for (std::size_t i = 0; i < types->size(); ++i)
      list.push_back(decoding::readString((*types)[i], {"layer_types", std::to_string(i)}));
    c.layerTypes = std::move(list);
  }
  return c;
}

// Writes the raw optional fields and not the resolved ones, so a configuration without
// "layer_types" still has none after a round trip through decode.
PlainValue GPTOSSConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["num_hidden_layers"] = hiddenLayers;
  json["num_local_experts"] = localExperts;
  json["num_experts_per_tok"] = expertsPerToken;
  json["vocab_size"] = vocabularySize;
  json["rms_norm_eps"] = rmsNormEps;
  json["hidden_size"] = hiddenSize;
  json["intermediate_size"] = intermediateSize;
  json["head_dim"] = headDim;
  json["num_attention_heads"] = attentionHeads;
  json["num_key_value_heads"] = kvHeads;
  json["sliding_window"] = slidingWindow;
  json["rope_theta"] = ropeTheta;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  if (layerTypes) json["layer_types"] = *layerTypes;
  return json;
}

// With 4 layers and no explicit list this gives sliding, full, sliding, full. The halving rounds
// down, so 5 layers would also give 4 entries; checkedSlidingLayers refuses an odd count without a
// list before it calls this.
std::vector<std::string> GPTOSSConfiguration::resolvedLayerTypes() const {
  if (layerTypes) return *layerTypes;
  std::vector<std::string> types;
  for (std::int64_t i = 0; i < hiddenLayers / 2; ++i) {
    types.emplace_back("sliding_attention");
    types.emplace_back("full_attention");
  }
  return types;
}

// The gate is capped only from above, while the linear branch is clipped on both sides. A linear
// value of 10 becomes 7 and then scales the gated value by 8; a linear value of -1 gives 0. The
// final cast returns the result to the gate's type, whatever type the Float32 constants promoted
// it to.
Array clampedSwiGLU(const Array& linear, const Array& gate) {
  const Array glu = arrays::minimum(gate, Array(7.0f));
  const Array clipped = arrays::clip(linear, Array(-7.0f), Array(7.0f));
  const Array gated = arrays::multiply(glu, arrays::sigmoid(arrays::multiply(glu, Array(1.702f))));
  return arrays::astype(arrays::multiply(gated, arrays::add(clipped, Array(1.0f))), gate.dtype());
}

// Decodes on the host: both arrays are copied into vectors, expanded there and wrapped in a new
// array. Blocks of shape [4, 90, 16] with scales of shape [4, 90] give [4, 2880], because the
// block axis and the byte axis merge and each byte yields two values.
Array dequantizeMXFP4(const Array& blocks, const Array& scales) {
  arrays::Shape leading = blocks.shape();
  if (leading.empty()) throw LMCommon::ModelFactoryError::invalidConfiguration("MXFP4 blocks have no axes");
  const std::int64_t bytesPerBlock = leading.back();
  leading.pop_back();
  // The scales must have exactly the leading axes of the blocks, one scale per block; the flat
  // index into the exponents below relies on it.
  if (leading != scales.shape())
    throw LMCommon::ModelFactoryError::invalidConfiguration("MXFP4 blocks and scales differ in shape");
  // Indexed by a whole 4-bit code: entries 8 to 15 repeat entries 0 to 7 with the sign flipped, so
  // the top bit of the code is the sign.
  static const float table[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                  -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  const std::vector<std::uint8_t> bytes = arrays::astype(blocks, arrays::Dtype::UInt8).toVector<std::uint8_t>();
  const std::vector<std::int32_t> exponents = arrays::astype(scales, arrays::Dtype::Int32).toVector<std::int32_t>();
  std::vector<float> values(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The bytes of a block are adjacent in the flattened data, so byte i belongs to block i /
    // bytesPerBlock: with 16 bytes per block, byte 35 uses scale 2. A scale of 127 gives a factor
    // of 1, and 128 gives 2.
    const float factor = std::ldexp(1.0f, exponents[i / static_cast<std::size_t>(bytesPerBlock)] - 127);
    // The low nibble comes first. The byte 0x21 with scale 128 gives 0.5 * 2 = 1 and then 1 * 2 =
    // 2; swapping the two lines would exchange neighbouring weights.
    values[2 * i] = table[bytes[i] & 0x0F] * factor;
    values[2 * i + 1] = table[bytes[i] >> 4] * factor;
  }
  arrays::Shape shape = leading;
  if (shape.empty()) shape.push_back(1);
  shape.back() *= bytesPerBlock * 2;
  // One-dimensional blocks have no block axis to merge into, so the result is a plain vector of
  // twice the byte count.
  if (leading.empty()) shape = {bytesPerBlock * 2};
  return arrays::astype(Array(values, shape), arrays::Dtype::BFloat16);
}

// GCC 12 takes the copy of a message's tool part (an optional variant) into
// a fresh message for read before it is written; it is initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<PlainValue> GPTOSSMessageGenerator::generate(const std::vector<LMCommon::Chat::Message>& messages) const {
  using LMCommon::Chat::Message;
  std::vector<PlainValue> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Taken by reference, and results are later held as pointers into the same list, so the input
    // must stay unchanged while this runs.
    const Message& message = messages[i];
    const auto* calls = message.tool ? message.tool->toolCalls() : nullptr;
    // Turns with fewer than two calls need no splitting. The result of a single call is then
    // written by a later pass of this same loop, as an ordinary message.
    if (message.role != Message::Role::assistant || !calls || calls->size() < 2) {
      out.push_back(generate(message));
      continue;
    }
    // The results that follow the turn, paired with its calls by id where
    // the ids match and in order otherwise.
    std::vector<const Message*> results;
    // Collects only the unbroken run of tool messages right after the turn; a tool message that
    // comes after another role is not paired with these calls.
    std::size_t next = i + 1;
    while (next < messages.size() && messages[next].role == Message::Role::tool) results.push_back(&messages[next++]);
    std::vector<const Message*> paired(calls->size(), nullptr);
    std::vector<bool> used(results.size(), false);
    // First pass, by id. Calls a, b with results b, a pair call 0 with result 1 and call 1 with
    // result 0. A call without an id is skipped by the loop condition, and the used flags keep one
    // result from serving two calls that share an id.
    for (std::size_t c = 0; c < calls->size(); ++c)
      for (std::size_t r = 0; r < results.size() && (*calls)[c].id; ++r) {
        const auto* result = results[r]->tool ? results[r]->tool->toolResult() : nullptr;
        if (!used[r] && result && result->id == (*calls)[c].id) {
          paired[c] = results[r];
          used[r] = true;
          break;
        }
      }
    // Second pass, for calls still without a result. It has to wait until all id matches are made,
    // or it could take a result that belongs to a later call. The index r only moves forward, so
    // leftover results are handed out in their original order; once they run out, the remaining
    // calls stay unpaired.
    for (std::size_t c = 0, r = 0; c < calls->size(); ++c) {
      if (paired[c]) continue;
      while (r < results.size() && used[r]) ++r;
      if (r < results.size()) {
        paired[c] = results[r];
        used[r] = true;
      }
    }
    for (std::size_t c = 0; c < calls->size(); ++c) {
      Message single = message;
      // The text of the turn goes with the first call only; copying it to each split message would
      // repeat it in the prompt.
      single.content = c == 0 ? message.content : std::string();
      single.tool = Message::Tool::calls({(*calls)[c]});
      out.push_back(generate(single));
      // A call with no result is still written, just without a message after it.
      if (paired[c]) out.push_back(generate(*paired[c]));
    }
    // Results left without a call keep their place after the turn.
    for (std::size_t r = 0; r < results.size(); ++r)
      if (!used[r]) out.push_back(generate(*results[r]));
    // Steps over the results already written; the loop's own increment then lands on the first
    // message after them. With no results, next is i + 1 and i stays as it is.
    i = next - 1;
  }
  return out;
}
#pragma GCC diagnostic pop

namespace {

// Attention with biased projections, a YaRN rotary layer and one sink
// logit per query head ("sinks").
class GPTOSSAttention : public arrays::nn::Module {
 public:
  // Head size comes from the configuration and is not derived from the hidden size, so the
  // projections need not be square: with the default sizes, queries are 64 * 64 = 4096 wide, keys
  // and values 8 * 64 = 512, and the hidden size is 2880. The score scale is 1 / sqrt(64) = 0.125.
  explicit GPTOSSAttention(const GPTOSSConfiguration& c)
      : heads_(c.attentionHeads), kvHeads_(c.kvHeads), scale_(1.0f / std::sqrt(static_cast<float>(c.headDim))) {
    const std::int64_t H = c.hiddenSize, D = c.headDim;
    // Zeros serve as the starting value and fix the shape, one entry per query head; the parameter
    // name is the key under which checkpoint weights are loaded.
    setParameter("sinks", arrays::nn::initialZeros({heads_}, arrays::Dtype::Float32));
    setChild("q_proj", std::make_shared<arrays::nn::Linear>(H, heads_ * D, true));
    setChild("k_proj", std::make_shared<arrays::nn::Linear>(H, kvHeads_ * D, true));
    setChild("v_proj", std::make_shared<arrays::nn::Linear>(H, kvHeads_ * D, true));
    setChild("o_proj", std::make_shared<arrays::nn::Linear>(heads_ * D, H, true));
    // These values hold when there is no "rope_scaling" at all. A map that is present but lacks
    // "factor" falls back to 32 instead, so an empty map and a missing one give different
    // rotations.
    float factor = 1.0f, betaFast = 32.0f, betaSlow = 1.0f;
    std::int64_t original = 4096;
    if (c.ropeScaling) {
      // Falls back both when the key is missing and when its entry cannot be read as a float.
      auto floatEntry = [&](const char* key, float fallback) {
        const auto found = c.ropeScaling->find(key);
        if (found == c.ropeScaling->end()) return fallback;
        return found->second.asFloat().value_or(fallback);
      };
      factor = floatEntry("factor", 32.0f);
      betaFast = floatEntry("beta_fast", 32.0f);
      betaSlow = floatEntry("beta_slow", 1.0f);
      const auto found = c.ropeScaling->find("original_max_position_embeddings");
      // Only an integer entry replaces 4096; an entry of another kind is passed over without an
      // error.
      if (found != c.ropeScaling->end() && found->second.kind() == LMCommon::StringOrNumber::Kind::int_)
        original = *found->second.asInt();
    }
    rope_ = std::make_shared<LMCommon::YarnRoPE>(static_cast<int>(D), false, 2048, c.ropeTheta, factor, original,
                                                 betaFast, betaSlow, 1.0f, 0.0f);
  }
  std::string typeName() const override { return "GPTOSSAttention"; }

  // Maps [B, L, H] to the same shape. Keys and values have fewer heads than queries when kvHeads_
  // is smaller, and the attention call shares each of them among a group of query heads.
  Array operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
    const std::int64_t B = x.dim(0), L = x.dim(1);
    auto heads = [&](const char* key, std::int64_t count) {
      return arrays::transpose(arrays::reshape(applyLinear(*this, key, x), {B, L, count, -1}), {0, 2, 1, 3});
    };
    // Queries and keys are both rotated before any branch below stores into the cache, so both see
    // the same cache state. Values carry no position and stay unrotated.
    const Array queries = LMCommon::applyRotaryPosition(*rope_, heads("q_proj", heads_), cache);
    const Array keys = LMCommon::applyRotaryPosition(*rope_, heads("k_proj", kvHeads_), cache);
    const Array values = heads("v_proj", kvHeads_);
    const Array& sinks = parameter("sinks");
    Array output;
    // Tested first because a quantized cache hands back packed keys and values that need their own
    // attention routine. The cast of a null cache yields null, so a call without a cache falls
    // through to the last branch.
    if (auto* quantized = dynamic_cast<LMCommon::QuantizedKVCacheProtocol*>(cache)) {
      auto [quantizedKeys, quantizedValues] = quantized->updateQuantized(keys, values);
      output = LMCommon::quantizedScaledDotProductAttention(queries, quantizedKeys, quantizedValues, scale_, mask,
                                                            quantized->groupSize(), quantized->bits(),
                                                            quantized->mode(), sinks);
    } else if (cache && !LMCommon::usesPlainAttentionCacheRoute(*cache)) {
      output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
    } else if (cache) {
      auto [cachedKeys, cachedValues] = cache->update(keys, values);
      output = arrays::fast::scaledDotProductAttention(queries, cachedKeys, cachedValues, scale_,
                                                       LMCommon::fastAttentionMask(mask), sinks);
    } else {
      output = arrays::fast::scaledDotProductAttention(queries, keys, values, scale_, LMCommon::fastAttentionMask(mask),
                                                       sinks);
    }
    // Brings the head axis back beside the head width and merges the two, giving the heads_ * D
    // columns that "o_proj" expects.
    output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
    return applyLinear(*this, "o_proj", output);
  }

 private:
  std::int64_t heads_;
  std::int64_t kvHeads_;
  float scale_;
  std::shared_ptr<LMCommon::YarnRoPE> rope_;
};

// The experts: biased switch layers with the clamped SwiGLU between them.
class GPTOSSExperts : public arrays::nn::Module {
 public:
  GPTOSSExperts(std::int64_t hidden, std::int64_t intermediate, std::int64_t experts) {
    setChild("gate_proj", std::make_shared<LMCommon::SwitchLinear>(hidden, intermediate, experts, true));
    setChild("up_proj", std::make_shared<LMCommon::SwitchLinear>(hidden, intermediate, experts, true));
    setChild("down_proj", std::make_shared<LMCommon::SwitchLinear>(intermediate, hidden, experts, true));
  }
  std::string typeName() const override { return "GPTOSSExperts"; }

  // x [..., H] and indices [..., k] -> [..., k, H].
  Array operator()(const Array& input, const Array& indices) const {
    // Two axes of length 1 turn [..., H] into [..., 1, 1, H], so that each token's row broadcasts
    // against its k expert indices.
    Array x = arrays::expandDims(input, {-2, -3});
    Array idx = indices;
    std::optional<Array> inverse;
    // Sorting groups the rows that go to the same expert, but it costs a sort and an unsort, so it
    // is done only from a set number of indices upward. The flag is also passed to the
    // projections, which must be told truthfully whether the indices are in order.
    const bool sorted = indices.size() >= LMCommon::switchSortThreshold;
    if (sorted) {
      auto [rows, sortedIdx, inv] = LMCommon::gatherSort(x, indices);
      x = std::move(rows);
      idx = std::move(sortedIdx);
      inverse = std::move(inv);
    }
    const Array up = projection("up_proj")(x, idx, sorted);
    const Array gate = projection("gate_proj")(x, idx, sorted);
    Array y = projection("down_proj")(clampedSwiGLU(up, gate), idx, sorted);
    // Restores the token order and the [..., k] layout of the original indices. Without it the
    // outputs would meet the router weights of other tokens.
    if (inverse) y = LMCommon::scatterUnsort(y, *inverse, indices.shape());
    // Removes the remaining row axis of length 1, leaving [..., k, H].
    return arrays::squeeze(y, -2);
  }

 private:
  // The cast is unchecked, so whatever replaces one of these children must still derive from
  // SwitchLinear.
  const LMCommon::SwitchLinear& projection(const char* key) const {
    return static_cast<const LMCommon::SwitchLinear&>(*child(key));
  }
};

// Scores the experts with a linear router, runs the chosen ones and sums their outputs by weight.
// It relies on the constructor checks of the model that k lies between 1 and the number of
// experts.
class GPTOSSMLP : public arrays::nn::Module {
 public:
  explicit GPTOSSMLP(const GPTOSSConfiguration& c) : topK_(static_cast<int>(c.expertsPerToken)) {
    setChild("experts", std::make_shared<GPTOSSExperts>(c.hiddenSize, c.intermediateSize, c.localExperts));
    setChild("router", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.localExperts, true));
  }
  std::string typeName() const override { return "GPTOSSMLP"; }

  Array operator()(const Array& x) const {
    const Array logits = applyLinear(*this, "router", x);
    const std::int64_t experts = logits.dim(-1);
    // Partitioning at experts - k puts the k largest logits in the last k places without a full
    // sort: with 128 experts and k = 4 the pivot is 124 and the slice runs from 124 to 128. The
    // order inside the slice is not defined, which does no harm because outputs and weights are
    // gathered with the same indices.
    const Array indices = arrays::sliceAxis(arrays::argpartition(logits, static_cast<int>(experts - topK_), -1), -1,
                                            experts - topK_, experts);
    // Normalising after the selection makes the k weights of each token sum to 1; a softmax over
    // all logits would leave part of the total with experts that are not run.
    const Array weights = arrays::softmax(arrays::takeAlongAxis(logits, indices, -1), -1, true);
    const auto& experts_ = static_cast<const GPTOSSExperts&>(*child("experts"));
    return LMCommon::weightedExpertSum(experts_(x, indices), weights);
  }

 private:
  int topK_;
};

// Each half normalises its input and adds its output to the unnormalised one, so the residual path
// itself passes through no norm. The second half works on the sum h, not on x.
class GPTOSSBlock : public arrays::nn::Module {
 public:
  explicit GPTOSSBlock(const GPTOSSConfiguration& c) {
    setChild("self_attn", std::make_shared<GPTOSSAttention>(c));
    setChild("mlp", std::make_shared<GPTOSSMLP>(c));
    setChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
    setChild("post_attention_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  }
  std::string typeName() const override { return "GPTOSSBlock"; }

  Array operator()(const Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache) const {
    const auto& attention = static_cast<const GPTOSSAttention&>(*child("self_attn"));
    const auto& mlp = static_cast<const GPTOSSMLP&>(*child("mlp"));
    const Array h = arrays::add(x, attention(normChild(*this, "input_layernorm", x), mask, cache));
    return arrays::add(h, mlp(normChild(*this, "post_attention_layernorm", h)));
  }
};

// Runs the embedding, the layers and the final norm, and returns hidden states; the output head
// belongs to the model that owns it. The flags passed in must have one entry per layer, as they
// are indexed by layer number.
class GPTOSSInner : public arrays::nn::Module {
 public:
  GPTOSSInner(const GPTOSSConfiguration& c, std::vector<bool> sliding)
      : sliding_(std::move(sliding)), window_(c.slidingWindow) {
    setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
    std::vector<std::shared_ptr<arrays::nn::Module>> layers;
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<GPTOSSBlock>(c));
    setChildren("layers", std::move(layers));
    setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  }
  std::string typeName() const override { return "GPTOSSInner"; }

  Array operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
    const auto& layers = children("layers");
    // Each layer indexes the list by its own number, so a shorter list would be read past its end.
    // A longer one is accepted and its extra entries are left alone.
    if (cache && cache->size() < layers.size())
      throw std::invalid_argument("GPTOSSModel: the cache list holds " + std::to_string(cache->size()) +
                                  " caches for " + std::to_string(layers.size()) + " layers");
    const auto embedding = child("embed_tokens");
    Array h;
    // The embedding may have been swapped for its quantized form after construction, so its type
    // is tested on each call; anything that is not a plain embedding is taken to be a quantized
    // one.
    if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(embedding.get()))
      h = (*plain)(inputs);
    else
      h = static_cast<const arrays::nn::QuantizedEmbedding&>(*embedding)(inputs);
    auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* { return cache ? (*cache)[i].get() : nullptr; };
    // The mask of each kind follows the first layer of that kind.
    std::size_t firstSliding = 0, firstFull = 0;
    // Walks backwards so that the last write for each kind is its lowest index: flags sliding,
    // full, sliding, full leave firstSliding = 0 and firstFull = 1. A kind with no layers keeps 0,
    // which goes unused because its mask is not built.
    for (std::size_t i = sliding_.size(); i-- > 0;) (sliding_[i] ? firstSliding : firstFull) = i;
    std::optional<LMCommon::AttentionMaskMode> fullMask, slidingMask;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      // Each mask is built once, when the first layer of its kind is reached and before that layer
      // has stored this call's keys, and is then reused. Building it after that update would count
      // the new tokens as already cached.
      auto& mask = sliding_[i] ? slidingMask : fullMask;
      if (!mask)
        mask = sliding_[i] ? LMCommon::createAttentionMask(h, cacheOf(firstSliding), window_, false)
                           : LMCommon::createAttentionMask(h, cacheOf(firstFull), std::nullopt, false);
      h = static_cast<const GPTOSSBlock&>(*layers[i])(h, *mask, cacheOf(i));
    }
    return normChild(*this, "norm", h);
  }

 private:
  std::vector<bool> sliding_;
  std::int64_t window_;
};

// Runs the checks and returns one flag per layer. The model calls it while initialising its
// members, so a bad configuration throws before any layer is allocated.
std::vector<bool> checkedSlidingLayers(const GPTOSSConfiguration& c) {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("GPTOSSConfiguration: " + what);
  };
  validateDecoderSizes("GPTOSSConfiguration", c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                       c.kvHeads, c.headDim, c.vocabularySize);
  if (c.localExperts <= 0) refuse("num_local_experts must be positive");
  // The bounds keep experts - k, the partition point in the router, inside 0 to experts - 1.
  if (c.expertsPerToken < 1 || c.expertsPerToken > c.localExperts)
    refuse("num_experts_per_tok must lie between 1 and num_local_experts");
  if (c.layerTypes && static_cast<std::int64_t>(c.layerTypes->size()) != c.hiddenLayers)
    refuse("layer_types must have one entry per layer (num_hidden_layers)");
  if (!c.layerTypes && c.hiddenLayers % 2 != 0) refuse("an odd num_hidden_layers needs layer_types");
  std::vector<bool> sliding;
  // Anything other than "full_attention" counts as sliding, including a name that is not known
  // here.
  for (const std::string& type : c.resolvedLayerTypes()) sliding.push_back(type != "full_attention");
  // The window matters only if some layer slides, so a model with full attention throughout may
  // carry a window of 0.
  if (c.slidingWindow < 1 && std::find(sliding.begin(), sliding.end(), true) != sliding.end())
    refuse("sliding_window must be positive");
  return sliding;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search resumes after the inserted text. That matters for "down_proj" to "down_proj.weight",
// where the replacement contains the pattern and a search from the same place would go on forever.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Member order matters: sliding_ is initialised before kvHeads_, so the layer count has been
// through the checks before it is used as a vector size.
GPTOSSModel::GPTOSSModel(const GPTOSSConfiguration& configuration)
    : configuration_(configuration),
      sliding_(checkedSlidingLayers(configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  setChild("model", std::make_shared<GPTOSSInner>(configuration, sliding_));
  setChild("lm_head",
           std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false));
}

// A one-dimensional token list is treated as a batch of one, and the logits keep that batch axis.
Array GPTOSSModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return applyLinear(*this, "lm_head", static_cast<const GPTOSSInner&>(*child("model"))(tokens, cache));
}

// All tokens still pass through the layers and enter the caches; the saving is in the head, which
// would otherwise produce a full vocabulary row for each prompt position. The state argument is
// not used.
LMCommon::LMOutput GPTOSSModel::callForLastPosition(const LMCommon::LMInput::Text& input, Caches* cache,
                                                    const std::optional<LMCommon::LMOutput::State>&) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  const Array h = static_cast<const GPTOSSInner&>(*child("model"))(tokens, cache);
  return LMCommon::LMOutput(applyLinear(*this, "lm_head", LMCommon::lastPosition(h)));
}

// Creates the caches in layer order from the same flags that choose the masks, so cache kind and
// mask kind agree for each layer.
LMCommon::LanguageModel::Caches GPTOSSModel::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  for (bool sliding : sliding_)
    caches.push_back(LMCommon::makeLayerKVCache(parameters, configuration_.slidingWindow, sliding));
  return caches;
}

// Works in two passes: packed blocks are first decoded under their plain names, then fused tensors
// are split and renamed to match the children of GPTOSSExperts. The second pass also serves
// checkpoints that are fused but not packed.
LMCommon::WeightMap GPTOSSModel::sanitize(LMCommon::WeightMap weights) const {
  // A separate gate weight shows that the split has been done, so the map is returned untouched.
  for (const auto& [key, value] : weights)
    if (contains(key, "gate_proj.weight")) return weights;
  bool mxfp4 = false;
  for (const auto& [key, value] : weights) mxfp4 = mxfp4 || contains(key, "gate_up_proj_scales");
  if (mxfp4) {
    LMCommon::WeightMap converted;
    for (const auto& [key, value] : weights) {
      // Scales are skipped here because they are looked up together with their blocks.
      if (key.ends_with("_scales")) continue;
      if (key.ends_with("_blocks")) {
        // Cuts the 7 characters of "_blocks", so "experts.gate_up_proj_blocks" is stored as
        // "experts.gate_up_proj", the name the second pass looks for.
        const std::string stem = key.substr(0, key.size() - 7);
        const auto scales = weights.find(stem + "_scales");
        if (scales != weights.end()) converted[stem] = dequantizeMXFP4(value, scales->second);
        continue;
      }
      converted[key] = value;
    }
    weights = std::move(converted);
  }
  LMCommon::WeightMap out;
  for (const auto& [key, value] : weights) {
    // Bias keys contain the same stem, so they are excluded here and in the next test; otherwise
    // they would be split along the wrong axis or given a weight name.
    if (contains(key, "gate_up_proj") && !contains(key, "bias")) {
      const std::int64_t rows = value.dim(-2);
      // Gate and up rows alternate along the second-to-last axis: even rows form the gate, odd
      // rows the up projection. With 5760 fused rows each gets 2880.
      out[replacedAll(key, "gate_up_proj", "gate_proj.weight")] = arrays::sliceAxis(value, -2, 0, rows, 2);
      out[replacedAll(key, "gate_up_proj", "up_proj.weight")] = arrays::sliceAxis(value, -2, 1, rows, 2);
    } else if (contains(key, "down_proj") && !contains(key, "bias")) {
      out[replacedAll(key, "down_proj", "down_proj.weight")] = value;
    } else if (contains(key, "gate_up_proj_bias")) {
      const std::int64_t width = value.dim(-1);
      // A bias has no input axis, so the same even and odd split runs along its last axis.
      out[replacedAll(key, "gate_up_proj_bias", "gate_proj.bias")] = arrays::sliceAxis(value, -1, 0, width, 2);
      out[replacedAll(key, "gate_up_proj_bias", "up_proj.bias")] = arrays::sliceAxis(value, -1, 1, width, 2);
    } else if (contains(key, "down_proj_bias")) {
      out[replacedAll(key, "down_proj_bias", "down_proj.bias")] = value;
    } else {
      out[key] = value;
    }
  }
  return out;
}

std::shared_ptr<const LMCommon::MessageGenerator> GPTOSSModel::messageGenerator(const LMCommon::Tokenizer&) const {
  return std::make_shared<GPTOSSMessageGenerator>();
}

// Returns the decoder blocks as shared pointers, so a change made inside a block through this list
// also takes effect in the model.
std::vector<std::shared_ptr<arrays::nn::Module>> GPTOSSModel::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
