/*
 * Builds and runs a text decoder that carries several parallel copies ("streams") of the hidden
 * state. decode and validate turn JSON into a checked configuration, and the model constructor
 * builds its layers from it. In a forward pass the tokens give both the first stream and a
 * separate input for each layer. Each layer predicts all streams, runs attention and feed-forward
 * on the active one, then corrects all of them from the result; at the end the streams are
 * averaged into logits. Late layers borrow keys and values from caches that earlier layers filled
 * in the same step, so layers must run in order.
 */
#include <LMText/families/gemma/Gemma3nText.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const std::string family = "Gemma3nTextConfiguration";

// Marked noreturn, so a lambda such as firstOf can call it on its failure path and use the result
// of its search straight after.
[[noreturn]] void refuse(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration(message);
}

// The cast is unchecked: the named child has to be an RMSNorm, as the constructors here set it.
Array plainNorm(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

// A linear layer held in a list, plain or quantised.
Array listedLinear(const arrays::nn::Module& layer, const Array& x) {
  if (const auto* linear = dynamic_cast<const arrays::nn::Linear*>(&layer)) return (*linear)(x);
  // Whatever is not a Linear is taken for a QuantizedLinear without a check, so the projection
  // lists may hold only these two kinds.
  return static_cast<const arrays::nn::QuantizedLinear&>(layer)(x);
}

// The root-mean-square of x over its last axis, axis kept.
Array magnitude(const Array& x) { return arrays::sqrt(arrays::mean(arrays::square(x), -1, true)); }

}  // namespace

// Reads from "text_config" when the document has one, else from the top level. The lambdas put the
// same base in front of each key, so an error in a nested document names text_config and then the
// key.
Gemma3nTextConfiguration Gemma3nTextConfiguration::decode(const PlainValue& document) {
  decoding::requireObject(document, {});
  const PlainValue* nested = decoding::optionalMember(document, "text_config");
  if (nested) decoding::requireObject(*nested, {"text_config"});
  const PlainValue& json = nested ? *nested : document;
  const decoding::Path base = nested ? decoding::Path{"text_config"} : decoding::Path{};
  auto path = [&](const std::string& key) { return decoding::appending(base, key); };
  auto member = [&](const char* key) -> const PlainValue& { return decoding::requireMember(json, key, base); };
  auto integer = [&](const char* key) { return decoding::readInt(member(key), path(key)); };
  auto number = [&](const char* key) { return readFloat(member(key), path(key)); };
  // An absent key gives nullopt, which stays distinct from a configured 0.
  auto optionalNumber = [&](const char* key) -> std::optional<float> {
    const PlainValue* value = decoding::optionalMember(json, key);
    return value ? std::optional<float>(readFloat(*value, path(key))) : std::nullopt;
  };

  Gemma3nTextConfiguration c;
  c.modelType = decoding::readString(member("model_type"), path("model_type"));
  c.hiddenSize = integer("hidden_size");
  c.numHiddenLayers = integer("num_hidden_layers");
  c.intermediateSize = LMCommon::IntOrIntArray::decode(member("intermediate_size"), path("intermediate_size"));
  c.numAttentionHeads = integer("num_attention_heads");
  c.headDim = integer("head_dim");
  c.rmsNormEps = number("rms_norm_eps");
  c.vocabSize = integer("vocab_size");
  c.numKeyValueHeads = integer("num_key_value_heads");
  c.numKvSharedLayers = integer("num_kv_shared_layers");
  c.queryPreAttnScalar = optionalNumber("query_pre_attn_scalar");
  c.vocabSizePerLayerInput = integer("vocab_size_per_layer_input");
  c.slidingWindow = integer("sliding_window");
  c.maxPositionEmbeddings = integer("max_position_embeddings");
  c.ropeLocalBaseFreq = number("rope_local_base_freq");
  c.ropeTheta = number("rope_theta");
  c.finalLogitSoftcapping = number("final_logit_softcapping");
  // Present, but it may be null.
  if (!json.contains("layer_types")) throw LMCommon::DecodingError::keyNotFound(base, "layer_types");
  // A null leaves layerTypes unset, and resolvedLayerTypes then supplies the types. An error in an
  // entry carries its index in the path.
  if (const PlainValue* types = decoding::optionalMember(json, "layer_types")) {
    if (!types->is_array()) throw LMCommon::DecodingError::typeMismatch(path("layer_types"), "Array<String>");
    std::vector<std::string> read;
    for (std::size_t i = 0; i < types->size(); ++i)
      read.push_back(decoding::readString((*types)[i], decoding::appending(path("layer_types"), std::to_string(i))));
    c.layerTypes = std::move(read);
  }
  if (const PlainValue* pattern = decoding::optionalMember(json, "activation_sparsity_pattern")) {
    if (!pattern->is_array())
      throw LMCommon::DecodingError::typeMismatch(path("activation_sparsity_pattern"), "Array<Float>");
    std::vector<float> read;
    for (std::size_t i = 0; i < pattern->size(); ++i)
      read.push_back(
          readFloat((*pattern)[i], decoding::appending(path("activation_sparsity_pattern"), std::to_string(i))));
    c.activationSparsityPattern = std::move(read);
  }
  c.hiddenSizePerLayerInput = integer("hidden_size_per_layer_input");
  c.altupNumInputs = integer("altup_num_inputs");
  c.altupCoefClip = optionalNumber("altup_coef_clip");
  c.altupCorrectScale = readBool(member("altup_correct_scale"), path("altup_correct_scale"));
  c.altupActiveIdx = integer("altup_active_idx");
  c.laurelRank = integer("laurel_rank");
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling")) {
    if (!scaling->is_object()) throw LMCommon::DecodingError::typeMismatch(path("rope_scaling"), "Dictionary");
    std::map<std::string, std::string> read;
    for (const auto& [key, value] : scaling->items())
      read[key] = decoding::readString(value, decoding::appending(path("rope_scaling"), key));
    c.ropeScaling = std::move(read);
  }
  if (const PlainValue* value = decoding::optionalMember(json, "sliding_window_pattern"))
    c.slidingWindowPattern = decoding::readInt(*value, path("sliding_window_pattern"));
  return c;
}

// Writes a flat object, even for a configuration that was read from "text_config". Optional fields
// that hold no value are left out.
PlainValue Gemma3nTextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = numHiddenLayers;
  json["intermediate_size"] = intermediateSize.encode();
  json["num_attention_heads"] = numAttentionHeads;
  json["head_dim"] = headDim;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabSize;
  json["num_key_value_heads"] = numKeyValueHeads;
  json["num_kv_shared_layers"] = numKvSharedLayers;
  if (queryPreAttnScalar) json["query_pre_attn_scalar"] = *queryPreAttnScalar;
  json["vocab_size_per_layer_input"] = vocabSizePerLayerInput;
  json["sliding_window"] = slidingWindow;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  json["rope_local_base_freq"] = ropeLocalBaseFreq;
  json["rope_theta"] = ropeTheta;
  json["final_logit_softcapping"] = finalLogitSoftcapping;
  if (layerTypes) json["layer_types"] = *layerTypes;
  if (activationSparsityPattern) json["activation_sparsity_pattern"] = *activationSparsityPattern;
  json["hidden_size_per_layer_input"] = hiddenSizePerLayerInput;
  json["altup_num_inputs"] = altupNumInputs;
  if (altupCoefClip) json["altup_coef_clip"] = *altupCoefClip;
  json["altup_correct_scale"] = altupCorrectScale;
  json["altup_active_idx"] = altupActiveIdx;
  json["laurel_rank"] = laurelRank;
  if (ropeScaling) json["rope_scaling"] = *ropeScaling;
  if (slidingWindowPattern) json["sliding_window_pattern"] = *slidingWindowPattern;
  return json;
}

// The fallback list has one entry per layer. The count is clamped at 0 because this can run on a
// configuration that has not been validated, and a negative count cast to size_t would ask for a
// huge vector.
std::vector<std::string> Gemma3nTextConfiguration::resolvedLayerTypes() const {
  if (layerTypes) return *layerTypes;
  return std::vector<std::string>(static_cast<std::size_t>(std::max<std::int64_t>(0, numHiddenLayers)),
                                  "global_attention");
}

// Unchecked index: validate must have accepted the configuration and layer must lie in [0,
// numHiddenLayers).
std::int64_t Gemma3nTextConfiguration::intermediateSizeOf(std::int64_t layer) const {
  return intermediateSize[static_cast<std::size_t>(layer)];
}

// Without a pattern each layer gets 0, which switches off the cutoff in Gemma3nMLP.
float Gemma3nTextConfiguration::activationSparsityOf(std::int64_t layer) const {
  return activationSparsityPattern ? (*activationSparsityPattern)[static_cast<std::size_t>(layer)] : 0.0f;
}

// Throws at the first rule that is broken. The rest of the code relies on it: layer tables are
// indexed without bounds checks and sizes are multiplied without overflow checks once this has
// passed.
void Gemma3nTextConfiguration::validate() const {
  auto fail = [](const std::string& what) { refuse(family + ": " + what); };
  // The empty case is handled here because dereferencing max_element of an empty range is
  // undefined; the refusal itself follows below.
  const std::int64_t widest = intermediateSize.values.empty()
                                  ? 0
                                  : *std::max_element(intermediateSize.values.begin(), intermediateSize.values.end());
  const std::int64_t narrowest = intermediateSize.values.empty() ? 0
                                                                 : *std::min_element(intermediateSize.values.begin(),
                                                                                     intermediateSize.values.end());
  if (intermediateSize.values.empty()) fail("intermediate_size must not be empty");
  if (narrowest <= 0) fail("intermediate_size must be positive");
  // The widest layer stands for them all in the shared size checks; the narrowest was tested
  // above, so a single bad entry in the list cannot hide behind larger ones.
  validateDecoderSizes(family, hiddenSize, numHiddenLayers, widest, numAttentionHeads, numKeyValueHeads, headDim,
                       vocabSize);
  const auto layers = static_cast<std::size_t>(numHiddenLayers);
  // One entry or at least one per layer is accepted. With 30 layers, lists of 1, 30 or 35 entries
  // pass and a list of 29 is refused.
  if (intermediateSize.values.size() != 1 && intermediateSize.values.size() < layers)
    fail("intermediate_size has fewer entries than num_hidden_layers");
  if (layerTypes && layerTypes->size() < layers) fail("layer_types has fewer entries than num_hidden_layers");
  if (activationSparsityPattern && activationSparsityPattern->size() < layers)
    fail("activation_sparsity_pattern has fewer entries than num_hidden_layers");
  // Written as a negated range test so that NaN is refused too. 1 is excluded because the MLP
  // would take erfinv(2·1 − 1), which is infinite.
  if (activationSparsityPattern)
    for (float s : *activationSparsityPattern)
      if (!(s >= 0.0f && s < 1.0f)) fail("activation_sparsity_pattern entries must lie in [0, 1)");
  if (numKvSharedLayers < 0 || numKvSharedLayers > numHiddenLayers)
    fail("num_kv_shared_layers must lie between 0 and num_hidden_layers");
  if (altupNumInputs < 1) fail("altup_num_inputs must be at least 1");
  // The index is used to slice the stream axis, so it has to be below the stream count: with 4
  // streams, 0 to 3 are valid.
  if (altupActiveIdx < 0 || altupActiveIdx >= altupNumInputs)
    fail("altup_active_idx must name one of the altup_num_inputs streams");
  if (laurelRank <= 0) fail("laurel_rank must be positive");
  if (hiddenSizePerLayerInput <= 0) fail("hidden_size_per_layer_input must be positive");
  if (vocabSizePerLayerInput <= 0) fail("vocab_size_per_layer_input must be positive");
  // Tries the products the constructors form later. The first two steps cover the per-layer
  // tables: 30 layers of width 256 make rows of 7680, and 262144 such rows hold 2013265920 values.
  // The stream count is squared because prediction_coefs has n·n outputs.
  std::int64_t product = 0;
  if (__builtin_mul_overflow(numHiddenLayers, hiddenSizePerLayerInput, &product) ||
      __builtin_mul_overflow(product, std::max(hiddenSize, vocabSizePerLayerInput), &product) ||
      __builtin_mul_overflow(altupNumInputs, altupNumInputs, &product) ||
      __builtin_mul_overflow(laurelRank, hiddenSize, &product))
    fail("layer sizes overflow");
}

Gemma3nAttention::Gemma3nAttention(const Gemma3nTextConfiguration& c, std::int64_t layerIdx)
    : headDim_(c.headDim), eps_(c.rmsNormEps) {
  const std::vector<std::string> types = c.resolvedLayerTypes();
  // resolvedLayerTypes may return a configured list of any length, so the index is checked before
  // it is used.
  if (layerIdx < 0 || static_cast<std::size_t>(layerIdx) >= types.size())
    refuse(family + ": layer " + std::to_string(layerIdx) + " has no entry in layer_types");
  isSliding_ = types[static_cast<std::size_t>(layerIdx)] == "sliding_attention";
  // A shared layer still gets its own key and value projections below, although it takes both from
  // the borrowed cache when that is filled.
  isKvSharedLayer_ = layerIdx >= c.firstKvSharedLayerIdx();
  // Sliding layers rotate with the local base and the others with ropeTheta. A borrowed cache must
  // therefore come from a layer of the same type, or queries and keys would be rotated with
  // different bases.
  rope_ = std::make_shared<LMCommon::RoPE>(static_cast<int>(c.headDim), false,
                                           isSliding_ ? c.ropeLocalBaseFreq : c.ropeTheta, 1.0f);
  const std::int64_t queryWidth = c.numAttentionHeads * c.headDim, kvWidth = c.numKeyValueHeads * c.headDim;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, queryWidth, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(queryWidth, c.hiddenSize, false));
  setChild("q_norm", std::make_shared<RMSNorm>(c.headDim, c.rmsNormEps));
  setChild("k_norm", std::make_shared<RMSNorm>(c.headDim, c.rmsNormEps));
}

// Takes x as [B, L, hidden] and returns the same shape. A layer either projects its own keys and
// values and appends them to its cache, or, if it is a shared layer with a filled cache, reads
// what an earlier layer stored there and leaves the cache unchanged.
Array Gemma3nAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                   LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // The −1 lets the head count follow from the projection's width, so the one lambda serves
  // queries as well as keys and values, whose head counts may differ.
  auto heads = [&](const char* name) { return arrays::reshape(applyLinear(*this, name, x), {B, L, -1, headDim_}); };
  const Array queries = plainNorm(*this, "q_norm", heads("q_proj"));
  // Where this step's positions start, read before any cache update.
  std::optional<LMCommon::RoPEOffset> start;
  if (cache) start = cache->positionOffset();

  Array keys, values;
  // Needs at least two arrays, keys then values. It is filled only when there is a cache, so start
  // holds a value wherever the borrowed branch reads it.
  const std::vector<Array> shared = isKvSharedLayer_ && cache ? cache->state() : std::vector<Array>{};
  if (shared.size() >= 2) {
    // The borrowed cache already holds this step's keys, rotated at the
    // step's own positions: its offset is already past them by L, so the
    // queries are rotated at that offset minus L.
    keys = shared[0];
    // For example, with 10 tokens cached and L = 3, the owning layer has already moved the offset
    // to 13, and 13 − 3 = 10 is where these queries start. Rotating at 13 would shift them against
    // their own keys.
    values = shared[1];
    if (const std::int64_t* scalar = start->scalarValue())
      start = LMCommon::RoPEOffset::scalar(*scalar - L);
    else
      start = LMCommon::RoPEOffset::batch(arrays::subtract(*start->batchValue(), Array(static_cast<int>(L))));
  } else {
    // Keys are normed while the last axis is still headDim wide, then heads move ahead of the
    // sequence axis, giving [B, heads, L, headDim], the layout in which positions are rotated and
    // cached.
    keys = arrays::transpose(plainNorm(*this, "k_norm", heads("k_proj")), {0, 2, 1, 3});
    keys = LMCommon::applyRotaryPosition(*rope_, keys, start);
    // Values are normed with an empty weight array, so there is no v_norm child and no learned
    // scale; this is what eps_ is kept for.
    values = arrays::transpose(arrays::fast::rmsNorm(heads("v_proj"), Array(), eps_), {0, 2, 1, 3});
    // Keys are rotated before they are stored, so cached keys are never rotated again and update
    // can return old and new ones together.
    if (cache) std::tie(keys, values) = cache->update(keys, values);
  }
  const Array rotated = LMCommon::applyRotaryPosition(*rope_, arrays::transpose(queries, {0, 2, 1, 3}), start);

  // A mask array may cover more key positions than this layer holds; its last axis is then cut to
  // the first keys.dim(-2) columns so that it fits the attention scores.
  LMCommon::AttentionMaskMode used = mask;
  if (const Array* array = mask.arrayValue(); array && array->dim(-1) > keys.dim(-2))
    used = LMCommon::AttentionMaskMode::array(arrays::sliceAxis(*array, array->ndim() - 1, 0, keys.dim(-2)));
  // The scale is 1.0 rather than 1/√headDim: queries and keys have both been through an RMS norm,
  // which already bounds the size of their products up to the norms' learned weights.
  Array output =
      arrays::fast::scaledDotProductAttention(rotated, keys, values, 1.0f, LMCommon::fastAttentionMask(used));
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return applyLinear(*this, "o_proj", output);
}

// The width and the sparsity are looked up per layer, so two layers of one model can differ in
// both.
Gemma3nMLP::Gemma3nMLP(const Gemma3nTextConfiguration& c, std::int64_t layerIdx)
    : activationSparsity_(c.activationSparsityOf(layerIdx)) {
  const std::int64_t width = c.intermediateSizeOf(layerIdx);
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, width, false));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, width, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(width, c.hiddenSize, false));
  if (activationSparsity_ > 0.0f) {
    // Turns the sparsity into the matching number of standard deviations of a normal distribution,
    // √2·erfinv(2s − 1). For s = 0.95 this is √2·erfinv(0.9) ≈ 1.414 · 1.163 ≈ 1.645. It depends
    // on the configuration alone, so it is computed once.
    const Array quantile = Array::scalar(2.0 * activationSparsity_ - 1.0, arrays::Dtype::Float32);
    stdMultiplier_ = arrays::multiply(Array::scalar(std::sqrt(2.0), arrays::Dtype::Float32), arrays::erfinv(quantile));
  }
}

Array Gemma3nMLP::operator()(const Array& x) const {
  Array gate = applyLinear(*this, "gate_proj", x);
  if (activationSparsity_ > 0.0f && stdMultiplier_) {
    // The cutoff is taken per position over the feature axis. With mean 0, deviation 1 and a
    // multiplier of 1.645, a gate value of 2 becomes 0.355 and a value of 1 becomes 0. Zeroed
    // features stay 0 through the GELU and so silence their part of up_proj.
    const Array mean = arrays::mean(gate, -1, true);
    const Array deviation = arrays::std(gate, -1, true);
    // The multiplier is cast to the activations' type so that a Float32 constant does not widen a
    // half-precision gate.
    const Array cutoff =
        arrays::add(mean, arrays::multiply(deviation, arrays::astype(*stdMultiplier_, deviation.dtype())));
    gate = arrays::maximum(arrays::subtract(gate, cutoff), Array(0.0f));
  }
  return applyLinear(*this, "down_proj", arrays::multiply(arrays::geluApprox(gate), applyLinear(*this, "up_proj", x)));
}

// Holds the weights that mix the streams. Both coefficient layers are driven by the n values of
// the router; prediction_coefs yields n·n numbers per position, a whole matrix, and
// correction_coefs yields n, one per stream.
Gemma3nAltUp::Gemma3nAltUp(const Gemma3nTextConfiguration& c)
    : streams_(c.altupNumInputs),
      activeIdx_(c.altupActiveIdx),
      coefClip_(c.altupCoefClip),
      routerInputScale_(1.0f / static_cast<float>(c.hiddenSize)) {
  const std::int64_t n = c.altupNumInputs;
  setParameter("correct_output_scale", arrays::nn::initialZeros({c.hiddenSize}, arrays::Dtype::Float32));
  setChild("correction_coefs", std::make_shared<arrays::nn::Linear>(n, n, false));
  setChild("prediction_coefs", std::make_shared<arrays::nn::Linear>(n, n * n, false));
  setChild("modality_router", std::make_shared<arrays::nn::Linear>(c.hiddenSize, n, false));
  setChild("router_norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// Turns one stream [B, L, hidden] into n values in [−1, 1] per position. The input is normed and
// divided by the hidden size first, which keeps the routed values small; the tanh runs in Float32
// for precision.
Array Gemma3nAltUp::routerModalities(const Array& x) const {
  const Array& normWeight = child("router_norm")->parameter("weight");
  const Array routed = arrays::multiply(plainNorm(*this, "router_norm", x),
                                        arrays::astype(Array(routerInputScale_), normWeight.dtype()));
  return arrays::tanh(arrays::astype(applyLinear(*this, "modality_router", routed), arrays::Dtype::Float32));
}

// Returns the weight as a Float32 copy, limited to ±coefClip_ when that is set. Clipping at each
// use leaves the stored parameter as it was loaded. The weight is laid out [outputs, inputs],
// which is why callers transpose it before multiplying.
Array Gemma3nAltUp::coefficients(const std::string& name) const {
  Array weight = arrays::astype(child(name)->parameter("weight"), arrays::Dtype::Float32);
  if (coefClip_) weight = arrays::clip(weight, Array(-*coefClip_), Array(*coefClip_));
  return weight;
}

// Takes and returns [n, B, L, hidden]. The router sees only the active stream, yet its output
// decides how all streams are mixed.
Array Gemma3nAltUp::predict(const Array& streams) const {
  const std::int64_t n = streams_;
  const Array active = arrays::sliceAxis(streams, 0, activeIdx_, activeIdx_ + 1).squeeze(0);
  const Array modalities = routerModalities(active);
  // P[b, l, i, j] mixes stream j into prediction i.
  Array mixing = arrays::matmul(modalities, arrays::transpose(coefficients("prediction_coefs"), {1, 0}));
  mixing = arrays::reshape(mixing, {modalities.dim(0), modalities.dim(1), n, n});
  const Array wide = arrays::astype(streams, arrays::Dtype::Float32);
  // [B, L, hidden, n] × [B, L, n, n]ᵀ gives Σ_j stream_j P[i, j] at [..., i].
  const Array mixed = arrays::matmul(arrays::transpose(wide, {1, 2, 3, 0}), arrays::transpose(mixing, {0, 1, 3, 2}));
  // The mix is added to the streams, so coefficients of 0 leave them as they were. The transpose
  // brings the stream axis back to the front, and the sum is made in Float32 before returning to
  // the input's type.
  const Array predicted = arrays::add(wide, arrays::transpose(mixed, {3, 0, 1, 2}));
  return arrays::astype(predicted, streams.dtype());
}

// Spreads what the layer changed in the active stream over all streams. predictions must be the
// output of predict in the same layer, since the change is measured against its active stream.
Array Gemma3nAltUp::correct(const Array& predictions, const Array& activated) const {
  const Array modalities = routerModalities(activated);
  // The added 1 makes the full change the default: a coefficient sum of 0.2 gives a factor of 1.2,
  // so a change of 0.5 adds 0.6 to that stream, and a sum of 0 adds exactly 0.5.
  const Array factors =
      arrays::add(arrays::matmul(modalities, arrays::transpose(coefficients("correction_coefs"), {1, 0})), Array(1.0f));
  const Array active = arrays::sliceAxis(predictions, 0, activeIdx_, activeIdx_ + 1).squeeze(0);
  const Array innovation = arrays::subtract(activated, active);
  // [n, B, L, 1] factors times the shared innovation [1, B, L, hidden].
  const Array perStream = arrays::expandDims(arrays::transpose(factors, {2, 0, 1}), -1);
  const Array corrected = arrays::add(predictions, arrays::multiply(perStream, arrays::expandDims(innovation, 0)));
  return arrays::astype(corrected, activated.dtype());
}

Gemma3nTextLaurelBlock::Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& c) {
  setChild("linear_left", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.laurelRank, false));
  setChild("linear_right", std::make_shared<arrays::nn::Linear>(c.laurelRank, c.hiddenSize, false));
  setChild("post_laurel_norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// A low-rank side path: the input is squeezed to laurelRank features and widened again, then
// normed and added to the input, so the result contains x itself.
Array Gemma3nTextLaurelBlock::operator()(const Array& x) const {
  const Array branch = applyLinear(*this, "linear_right", applyLinear(*this, "linear_left", x));
  return arrays::add(x, plainNorm(*this, "post_laurel_norm", branch));
}

// Each layer owns its own stream mixer, side path and per-layer gate, besides the usual attention
// and feed-forward pair. Child names are the keys under which weights are looked up.
Gemma3nDecoderLayer::Gemma3nDecoderLayer(const Gemma3nTextConfiguration& c, std::int64_t layerIdx)
    : activeIdx_(c.altupActiveIdx), correctScale_(c.altupCorrectScale) {
  setChild("self_attn", std::make_shared<Gemma3nAttention>(c, layerIdx));
  setChild("mlp", std::make_shared<Gemma3nMLP>(c, layerIdx));
  for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                           "post_feedforward_layernorm", "post_per_layer_input_norm"})
    setChild(norm, std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("altup", std::make_shared<Gemma3nAltUp>(c));
  setChild("laurel", std::make_shared<Gemma3nTextLaurelBlock>(c));
  setChild("per_layer_input_gate",
           std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.hiddenSizePerLayerInput, false));
  setChild("per_layer_projection",
           std::make_shared<arrays::nn::Linear>(c.hiddenSizePerLayerInput, c.hiddenSize, false));
}

// Takes streams as [n, B, L, hidden] and returns that shape. The order is predict, attention with
// the side path, feed-forward, correct, then the per-layer input; cache is the one that
// layerIdxToCacheIdx_ picks for this layer.
Array Gemma3nDecoderLayer::operator()(const Array& streams, const LMCommon::AttentionMaskMode& mask,
                                      LMCommon::KVCache* cache, const std::optional<Array>& perLayerInput) const {
  if (!perLayerInput)
    throw std::invalid_argument(
        "per_layer_input is required but was nil. This should never happen in normal operation.");
  const auto& altup = static_cast<const Gemma3nAltUp&>(*child("altup"));
  const auto& attention = static_cast<const Gemma3nAttention&>(*child("self_attn"));
  const auto& mlp = static_cast<const Gemma3nMLP&>(*child("mlp"));
  const auto& laurel = static_cast<const Gemma3nTextLaurelBlock&>(*child("laurel"));

  const Array predictions = altup.predict(streams);
  const Array active = arrays::sliceAxis(predictions, 0, activeIdx_, activeIdx_ + 1).squeeze(0);
  const Array normed = plainNorm(*this, "input_layernorm", active);
  // The side path reads the same normed input as attention, so the two branches are parallel and
  // neither sees the other's output.
  const Array laurelOutput = laurel(normed);
  const Array attended = plainNorm(*this, "post_attention_layernorm", attention(normed, mask, cache));
  // The residual, the attention output and the side path are summed and divided by √2, which holds
  // down the growth of the sum. The 2.0 is made in the type of active so that the type does not
  // widen.
  Array h = arrays::multiply(arrays::add(arrays::add(active, attended), laurelOutput),
                             arrays::rsqrt(Array::scalar(2.0, active.dtype())));
  h = arrays::add(
      h, plainNorm(*this, "post_feedforward_layernorm", mlp(plainNorm(*this, "pre_feedforward_layernorm", h))));

  const Array corrected = altup.correct(predictions, h);
  // This copy is used only to form the per-layer addition. The optional output scale is applied to
  // it alone, and the active stream inside corrected stays unscaled.
  Array first = arrays::sliceAxis(corrected, 0, activeIdx_, activeIdx_ + 1).squeeze(0);
  if (correctScale_) first = arrays::multiply(first, altup.parameter("correct_output_scale"));
  const Array gated =
      arrays::multiply(arrays::geluApprox(applyLinear(*this, "per_layer_input_gate", first)), *perLayerInput);
  const Array projected =
      plainNorm(*this, "post_per_layer_input_norm", applyLinear(*this, "per_layer_projection", gated));
  const std::int64_t n = corrected.dim(0);
  // With one stream there is no stream 1 onward to receive the addition, so the corrected stream
  // is returned as it is.
  if (n < 2) return corrected;
  // The per-layer projection goes to streams 1 to n − 1, the same values to each. Stream 0 leaves
  // the layer as corrected, and the concatenation restores the order.
  const Array rest = arrays::add(arrays::sliceAxis(corrected, 0, 1, n), arrays::expandDims(projected, 0));
  return arrays::concatenate({arrays::sliceAxis(corrected, 0, 0, 1), rest}, 0);
}

// Works out which cache each layer uses and then builds the modules. Both "sliding_attention" and
// "full_attention" must occur in the layer types, since the forward pass builds one mask for each
// kind from the first layer of that kind.
Gemma3nLanguageModel::Gemma3nLanguageModel(const Gemma3nTextConfiguration& c)
    : configuration_(c), layerTypes_(c.resolvedLayerTypes()), firstKvSharedLayerIdx_(c.firstKvSharedLayerIdx()) {
  auto firstOf = [&](const std::string& type) -> std::int64_t {
    const auto found = std::find(layerTypes_.begin(), layerTypes_.end(), type);
    if (found == layerTypes_.end()) refuse("Layer type '" + type + "' not found in layer_types");
    return found - layerTypes_.begin();
  };
  firstSlidingIdx_ = firstOf("sliding_attention");
  firstFullIdx_ = firstOf("full_attention");
  std::int64_t lastFull = 0, lastSliding = 0;
  // Finds the last full and the last sliding layer that own a cache. With types s, s, s, s, f, s,
  // f and the first shared layer at index 5, lastSliding becomes 3 and lastFull becomes 4.
  for (std::int64_t i = 0; i < firstKvSharedLayerIdx_ && i < static_cast<std::int64_t>(layerTypes_.size()); ++i) {
    if (layerTypes_[static_cast<std::size_t>(i)] == "full_attention") lastFull = i;
    if (layerTypes_[static_cast<std::size_t>(i)] == "sliding_attention") lastSliding = i;
  }
  // Owning layers use the cache at their own index and shared ones that of the last owner of their
  // type. In the same example layers 5 and 6 map to caches 3 and 4. An unknown type among the
  // shared layers is refused because it has no owner to borrow from.
  for (std::size_t i = 0; i < layerTypes_.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    if (index < firstKvSharedLayerIdx_)
      layerIdxToCacheIdx_.push_back(index);
    else if (layerTypes_[i] == "full_attention")
      layerIdxToCacheIdx_.push_back(lastFull);
    else if (layerTypes_[i] == "sliding_attention")
      layerIdxToCacheIdx_.push_back(lastSliding);
    else
      refuse("Unknown layer type: " + layerTypes_[i]);
  }

  // One embedding row holds the inputs of all layers side by side: 30 layers of width 256 need
  // 7680 features, which the forward pass later splits by layer.
  const std::int64_t perLayerWidth = c.numHiddenLayers * c.hiddenSizePerLayerInput;
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Gemma3nDecoderLayer>(c, i));
  setChildren("layers", std::move(layers));
  setChild("embed_tokens_per_layer", std::make_shared<arrays::nn::Embedding>(c.vocabSizePerLayerInput, perLayerWidth));
  setChild("per_layer_model_projection", std::make_shared<arrays::nn::Linear>(c.hiddenSize, perLayerWidth, false));
  setChild("per_layer_projection_norm", std::make_shared<RMSNorm>(c.hiddenSizePerLayerInput, c.rmsNormEps));
  std::vector<std::shared_ptr<arrays::nn::Module>> projections, unembedding;
  // There is one projection for each stream after the first, so the list entry k − 1 belongs to
  // stream k.
  for (std::int64_t k = 0; k + 1 < c.altupNumInputs; ++k) {
    projections.push_back(std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.hiddenSize, false));
    unembedding.push_back(std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.hiddenSize, false));
  }
  setChildren("altup_projections", std::move(projections));
  setChildren("altup_unembed_projections", std::move(unembedding));
  setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// Looks up the token-dependent half of the per-layer inputs and returns [B, L, layers, width],
// scaled by the root of the width (16 for a width of 256).
Array Gemma3nLanguageModel::perLayerInputs(const Array& tokens) const {
  const Gemma3nTextConfiguration& c = configuration_;
  // This table can have fewer rows than the main vocabulary. An id outside it is replaced by 0, so
  // with 262144 rows the id 262150 reads row 0 here, while embed_tokens still sees the original
  // id.
  const Array inside = arrays::logicalAnd(arrays::greaterEqual(tokens, Array(0)),
                                          arrays::less(tokens, Array(static_cast<int>(c.vocabSizePerLayerInput))));
  const Array ids = arrays::where(inside, tokens, arrays::zerosLike(tokens));
  const Array embedded = applyEmbedding(*this, "embed_tokens_per_layer", ids);
  const Array scale = Array::scalar(std::sqrt(static_cast<float>(c.hiddenSizePerLayerInput)), arrays::Dtype::Float32);
  const Array scaled = arrays::astype(arrays::multiply(embedded, scale), embedded.dtype());
  arrays::Shape shape = tokens.shape();
  shape.push_back(c.numHiddenLayers);
  shape.push_back(c.hiddenSizePerLayerInput);
  return arrays::reshape(scaled, shape);
}

// Adds the half that depends on the embeddings. h is projected to all layers at once, scaled by
// 1/√hiddenSize, split to [B, L, layers, width] and normed on the width axis, so each layer's
// slice is normed by itself.
Array Gemma3nLanguageModel::projectPerLayerInputs(const Array& h, const std::optional<Array>& perLayerInputs) const {
  const Gemma3nTextConfiguration& c = configuration_;
  const Array scale = arrays::astype(
      Array::scalar(std::pow(static_cast<float>(c.hiddenSize), -0.5f), arrays::Dtype::Float32), h.dtype());
  Array projected = arrays::multiply(applyLinear(*this, "per_layer_model_projection", h), scale);
  arrays::Shape shape = h.shape();
  shape.pop_back();
  shape.push_back(c.numHiddenLayers);
  shape.push_back(c.hiddenSizePerLayerInput);
  projected = plainNorm(*this, "per_layer_projection_norm", arrays::reshape(projected, shape));
  if (!perLayerInputs) return projected;
  Array given = *perLayerInputs;
  // If the shapes differ, only the layer axis is shortened, to at most numHiddenLayers entries;
  // the other axes must already fit.
  if (given.shape() != projected.shape())
    given = arrays::sliceAxis(given, given.ndim() - 2, 0, std::min(given.dim(-2), c.numHiddenLayers));
  // The factor is 1/√2, which keeps the sum of two parts of similar size at about the size of one.
  return arrays::multiply(arrays::add(projected, given), Array::scalar(0.7071067811865476, h.dtype()));
}

// Takes ids as [B, L] and returns logits [B, L, vocabulary]. A given mask is used for all layers;
// otherwise each layer gets the mask of its type.
Array Gemma3nLanguageModel::operator()(const Array& tokens, LMCommon::LanguageModel::Caches* cache,
                                       const std::optional<LMCommon::AttentionMaskMode>& mask) const {
  const Gemma3nTextConfiguration& c = configuration_;
  const Array embedded = applyEmbedding(*this, "embed_tokens", tokens);
  const Array h0 = arrays::astype(
      arrays::multiply(embedded, Array::scalar(std::sqrt(static_cast<float>(c.hiddenSize)), arrays::Dtype::Float32)),
      embedded.dtype());
  const Array perLayer = projectPerLayerInputs(h0, perLayerInputs(tokens));

  // Gives null without caches or for an index past the end. newCache makes no entries for shared
  // layers, so the list is shorter than the layer list when there are any.
  auto cacheAt = [&](std::int64_t index) -> LMCommon::KVCache* {
    return cache && index >= 0 && index < static_cast<std::int64_t>(cache->size())
               ? (*cache)[static_cast<std::size_t>(index)].get()
               : nullptr;
  };
  // newCache falls back to the same 4096, so the mask and the cache agree on the window; the two
  // places have to change together.
  const std::int64_t window = c.slidingWindow < 1 ? 4096 : c.slidingWindow;
  LMCommon::AttentionMaskMode fullMask = LMCommon::AttentionMaskMode::none(), slidingMask = fullMask;
  // Both masks are made before the layer loop, because running the layers advances the caches that
  // the masks are measured from.
  if (!mask) {
    fullMask = LMCommon::createAttentionMask(h0, cacheAt(firstFullIdx_), std::nullopt, false);
    slidingMask = LMCommon::createAttentionMask(h0, cacheAt(firstSlidingIdx_), window, false);
  }

  const Array target = magnitude(h0);
  const Array smallest = Array::scalar(static_cast<double>(std::numeric_limits<float>::min()), h0.dtype());
  // Gives a stream the root mean square of the reference at each position: a stream of magnitude 2
  // against a reference of 3 is multiplied by 1.5. This brings all streams to a comparable size
  // before they are mixed or averaged.
  auto rescaled = [&](const Array& stream, const Array& reference) {
    return arrays::divide(arrays::multiply(stream, reference), arrays::maximum(magnitude(stream), smallest));
  };
  const std::int64_t n = c.altupNumInputs;
  std::vector<Array> streams{h0};
  const auto& projections = children("altup_projections");
  for (std::int64_t k = 1; k < n; ++k) {
    const Array stream = listedLinear(*projections[static_cast<std::size_t>(k - 1)], h0);
    streams.push_back(rescaled(arrays::astype(stream, h0.dtype()), target));
  }
  // Puts the streams on a new leading axis, [n, B, L, hidden], which is the layout predict and
  // correct index by activeIdx_.
  Array stacked = arrays::stack(streams, 0);

  const auto& layers = children("layers");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const LMCommon::AttentionMaskMode& layerMask =
        mask ? *mask : (layerTypes_[i] == "full_attention" ? fullMask : slidingMask);
    // Picks this layer's slice and removes axis 2 by name, since squeezing all axes of length 1
    // would also drop a batch of one or a single-token step.
    const Array input = arrays::squeeze(
        arrays::sliceAxis(perLayer, 2, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 1), {2});
    // A shared layer is handed the cache of an earlier layer, which has already taken in this
    // step's keys. Reordering the loop would let it read the state of the previous step.
    stacked =
        static_cast<const Gemma3nDecoderLayer&>(*layers[i])(stacked, layerMask, cacheAt(layerIdxToCacheIdx_[i]), input);
  }

  // Projects the streams after the first back through their own layers and matches each to the
  // magnitude of stream 0, so that no stream dominates the average by size alone.
  if (n != 1) {
    const Array first = arrays::sliceAxis(stacked, 0, 0, 1).squeeze(0);
    const Array reference = magnitude(first);
    std::vector<Array> folded{first};
    const auto& unembedding = children("altup_unembed_projections");
    for (std::int64_t k = 1; k < n; ++k) {
      const Array stream = arrays::sliceAxis(stacked, 0, k, k + 1).squeeze(0);
      const Array projected = listedLinear(*unembedding[static_cast<std::size_t>(k - 1)], stream);
      folded.push_back(rescaled(arrays::astype(projected, h0.dtype()), reference));
    }
    stacked = arrays::stack(folded, 0);
  }
  const Array h = plainNorm(*this, "norm", arrays::mean(stacked, 0));
  // The logits come from the embedding matrix used as the output layer, so the module has no
  // separate head; they are then passed through the soft cap.
  return gemmaSoftCap(applyEmbeddingAsLinear(*this, "embed_tokens", h), c.finalLogitSoftcapping);
}

namespace {

// Returns its argument so that validation can run inside an initialiser list, ahead of anything
// built from the sizes.
const Gemma3nTextConfiguration& checked(const Gemma3nTextConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

}  // namespace

// Members are initialised in the order of their declaration, so configuration_ has to stay
// declared before kvHeads_. Validation then refuses a negative layer count before the cast to
// size_t makes it a huge length.
Gemma3nTextModel::Gemma3nTextModel(const Gemma3nTextConfiguration& configuration)
    : configuration_(checked(configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.numHiddenLayers), configuration.numKeyValueHeads) {
  setChild("language_model", std::make_shared<Gemma3nLanguageModel>(configuration));
}

// A plain token list [L] becomes a batch of one, [1, L], because the layers read the batch and
// sequence lengths from the first two axes.
Array Gemma3nTextModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return static_cast<const Gemma3nLanguageModel&>(*child("language_model"))(tokens, cache);
}

// The given mask replaces both the full and the sliding mask, so the caller has to account for the
// window itself.
Array Gemma3nTextModel::callAsFunction(const Array& inputs, Caches* cache, const LMCommon::AttentionMaskMode& mask) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return static_cast<const Gemma3nLanguageModel&>(*child("language_model"))(tokens, cache, mask);
}

// Makes caches only for the layers before the first shared one, in layer order, which is what
// layerIdxToCacheIdx_ expects. If that index is 20 in a model of 30 layers, the list has 20
// entries and the last 10 layers borrow from it.
LMCommon::LanguageModel::Caches Gemma3nTextModel::newCache(const LMCommon::GenerateParameters* parameters) {
  const std::int64_t window = configuration_.slidingWindow < 1 ? 4096 : configuration_.slidingWindow;
  const std::vector<std::string> types = configuration_.resolvedLayerTypes();
  Caches caches;
  for (std::int64_t i = 0; i < configuration_.firstKvSharedLayerIdx(); ++i) {
    const std::string& type = types[static_cast<std::size_t>(i)];
    if (type == "full_attention" || type == "global_attention")
      caches.push_back(LMCommon::makeAttentionKVCache(parameters));
    else if (type == "sliding_attention")
      caches.push_back(LMCommon::makeSlidingWindowKVCache(parameters, window));
    else
      throw std::invalid_argument("Unknown layer type: " + type + " for layer " + std::to_string(i));
  }
  return caches;
}

// Drops the weights of other modalities, brings names to the layout of this module tree and trims
// rows beyond the vocabulary.
LMCommon::WeightMap Gemma3nTextModel::sanitize(LMCommon::WeightMap weights) const {
  const std::string nested = "model.language_model.", flat = "language_model.";
  LMCommon::WeightMap out;
  std::size_t dropped = 0;
  for (auto& [name, value] : weights) {
    // The vision and audio towers and their embedders are not part of the
    // text model; published folders carry them.
    const std::string bare = name.rfind("model.", 0) == 0 ? name.substr(6) : name;
    // The prefixes are tested with a leading "model." removed, so "model.vision_tower.x" and
    // "vision_tower.x" are both dropped.
    bool tower = false;
    for (const char* prefix : {"vision_tower", "audio_tower", "embed_vision", "embed_audio"})
      tower = tower || bare.rfind(prefix, 0) == 0;
    if (tower) {
      ++dropped;
      continue;
    }
    std::string renamed = name;
    // Turns "model.language_model.layers.0.x" into "language_model.layers.0.x", matching the child
    // names. Only names that begin with the nested prefix are touched, and the search resumes
    // after the inserted text so that it is not scanned again.
    if (renamed.rfind(nested, 0) == 0)
      for (std::size_t at = 0; (at = renamed.find(nested, at)) != std::string::npos; at += flat.size())
        renamed.replace(at, nested.size(), flat);
    out.insert_or_assign(renamed, std::move(value));
  }
  // Scales and biases are cut along with the weight, because a quantised table keeps one row of
  // each per token. For a vocabulary of 262144, a tensor with 262400 rows loses its last 256;
  // shorter ones are kept whole.
  for (const char* name : {"language_model.model.embed_tokens.weight", "language_model.model.embed_tokens.scales",
                           "language_model.model.embed_tokens.biases", "language_model.lm_head.weight",
                           "language_model.lm_head.scales", "language_model.lm_head.biases"}) {
    auto found = out.find(name);
    if (found != out.end() && found->second.ndim() > 0 && found->second.dim(0) > configuration_.vocabSize)
      found->second = arrays::sliceAxis(found->second, 0, 0, configuration_.vocabSize);
  }
  if (dropped > 0)
    LMCommon::runtimeLog(
        LMCommon::LogLevel::info, "Gemma3n",
        "dropped " + std::to_string(dropped) + " vision and audio weights the text model does not use");
  return out;
}

// Runs nothing through the layers and leaves the caches untouched: the whole prompt is handed back
// as tokens still to be processed.
LMCommon::PrepareResult Gemma3nTextModel::prepare(const LMCommon::LMInput& input, Caches&,
                                                  std::optional<LMCommon::LMOutput::State>,
                                                  const LMCommon::PrefillParameters&) {
  const LMCommon::LMInput::Text& text = input.text;
  // The scalar case is tested first because an array without axes has no last dimension to ask
  // for. Both cases return an empty one-dimensional Int32 prompt after the warning.
  if (text.tokens.ndim() == 0 || text.tokens.dim(-1) == 0) {
    std::cout << "Warning: Preparing with empty prompt tokens." << std::endl;
    return LMCommon::PrepareResult::tokens(LMCommon::LMInput::Text(Array(std::vector<std::int32_t>{}, {0})));
  }
  return LMCommon::PrepareResult::tokens(text);
}

// Returns pointers to the model's own decoder layers, so changes made through them take effect in
// the model.
std::vector<std::shared_ptr<arrays::nn::Module>> Gemma3nTextModel::loraLayers() const {
  return child("language_model")->children("layers");
}

}  // namespace LMText
