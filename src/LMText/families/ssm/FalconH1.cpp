/*
 * Builds and runs a decoder whose layers feed one normed input to a Mamba2 mixer and to an
 * attention side by side and add both results to the residual. Settings pass from decode() through
 * validate(), which the model's constructor calls before it builds a layer. Most of the configured
 * multipliers are not applied while running: sanitize() folds them into the weights once, and the
 * conversion metadata marks weights that already hold them. The exceptions are the key multiplier,
 * handed to the attention, and the head's multiplier when the embedding is tied, which forward()
 * corrects for. Each layer's cache is a list with the mixer's state first and the attention cache
 * second, an order that newCache(), forward() and the layer must agree on.
 */
#include <LMText/families/ssm/FalconH1.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/ssm/HybridAttention.hpp>
#include <LMText/families/ssm/Mamba2.hpp>
#include <LMText/families/ssm/SSMFields.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>
#include <stdexcept>

namespace LMText {

using arrays::Array;
using arrays::Dtype;
using arrays::nn::Module;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const std::string falconFamily = "FalconH1Configuration";

// The cast is unchecked, so `name` must be a child that was registered as an RMSNorm.
Array falconNorm(const Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

// `weight` times `factor` (per output row when `rows` is given), computed in
// float32 and stored in the weight's own type.
Array falconScaled(const Array& weight, float factor, const std::vector<float>* rows = nullptr) {
  // Widening first keeps the factor and the product from being rounded in a narrow weight type;
  // only the final result is rounded back.
  const Array wide = arrays::astype(weight, Dtype::Float32);
  Array scale = Array(factor);
  if (rows) {
    // Works on a copy because sanitize() passes the same list again for the next layer's weight.
    std::vector<float> perRow(*rows);
    for (float& v : perRow) v *= factor;
    // The shape [rows, 1] gives each output row its own factor across all columns. Rows {2, 3}
    // with factor 0.5 become {1, 1.5}.
    scale = Array(perRow, {static_cast<std::int64_t>(perRow.size()), 1});
  }
  return arrays::astype(arrays::multiply(wide, scale), weight.dtype());
}

// Gated feed-forward: down_proj(silu(gate_proj(x)) × up_proj(x)). The gate's multiplier has to sit
// in the gate_proj weight, ahead of silu, because silu is not linear and the factor could not be
// moved to the output.
class FalconH1MLP : public Module {
 public:
  FalconH1MLP(std::int64_t hidden, std::int64_t width, bool bias) {
    setChild("gate_proj", std::make_shared<arrays::nn::Linear>(hidden, width, bias));
    setChild("up_proj", std::make_shared<arrays::nn::Linear>(hidden, width, bias));
    setChild("down_proj", std::make_shared<arrays::nn::Linear>(width, hidden, bias));
  }
  std::string typeName() const override { return "FalconH1MLP"; }
  Array operator()(const Array& x) const {
    return applyLinear(
        *this, "down_proj",
        arrays::multiply(arrays::silu(applyLinear(*this, "gate_proj", x)), applyLinear(*this, "up_proj", x)));
  }
};

}  // namespace

// Reads each key over the struct's defaults, so a key that yields no value leaves its default in
// place. Ranges and the relations between fields are not checked here; that is left to validate().
FalconH1Configuration FalconH1Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  FalconH1Configuration c;
  auto readInt = [&](const char* key, std::int64_t& field) {
    field = optional<std::int64_t>(json, key, decoding::readInt).value_or(field);
  };
  auto readFloatKey = [&](const char* key, float& field) {
    field = optional<float>(json, key, readFloat).value_or(field);
  };
  auto readBoolKey = [&](const char* key, bool& field) { field = optional<bool>(json, key, readBool).value_or(field); };
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or(c.modelType);
  readBoolKey("attention_bias", c.attentionBias);
  readFloatKey("attention_in_multiplier", c.attentionInMultiplier);
  readFloatKey("attention_out_multiplier", c.attentionOutMultiplier);
  readFloatKey("embedding_multiplier", c.embeddingMultiplier);
  readInt("head_dim", c.headDim);
  readInt("hidden_size", c.hiddenSize);
  // Kept optional instead of falling back to a default here; validate() and the layer read the
  // width through mlpWidth().
  c.intermediateSize = optional<std::int64_t>(json, "intermediate_size", decoding::readInt);
  readFloatKey("key_multiplier", c.keyMultiplier);
  readFloatKey("lm_head_multiplier", c.lmHeadMultiplier);
  readInt("mamba_chunk_size", c.mambaChunkSize);
  readBoolKey("mamba_conv_bias", c.mambaConvBias);
  readInt("mamba_d_conv", c.mambaDConv);
  readInt("mamba_d_head", c.mambaDHead);
  readInt("mamba_d_ssm", c.mambaDSSM);
  readInt("mamba_d_state", c.mambaDState);
  readInt("mamba_n_groups", c.mambaNGroups);
  readInt("mamba_n_heads", c.mambaNHeads);
  readBoolKey("mamba_norm_before_gate", c.mambaNormBeforeGate);
  readBoolKey("mamba_proj_bias", c.mambaProjBias);
  readBoolKey("mamba_rms_norm", c.mambaRMSNorm);
  readInt("max_position_embeddings", c.maxPositionEmbeddings);
  readBoolKey("mlp_bias", c.mlpBias);
  c.mlpMultipliers = optional<std::vector<float>>(json, "mlp_multipliers", readFloatList).value_or(c.mlpMultipliers);
  readInt("num_attention_heads", c.numAttentionHeads);
  readInt("num_hidden_layers", c.numHiddenLayers);
  readInt("num_key_value_heads", c.numKeyValueHeads);
  readInt("num_logits_to_keep", c.numLogitsToKeep);
  readBoolKey("projectors_bias", c.projectorsBias);
  readFloatKey("rms_norm_eps", c.rmsNormEps);
  readBoolKey("rope_traditional", c.ropeTraditional);
  // A plain number here, which the decoder layer turns into the factor of a linear rotary scaling.
  // Without it no scaling is set.
  c.ropeScaling = optional<float>(json, "rope_scaling", readFloat);
  readFloatKey("rope_theta", c.ropeTheta);
  readFloatKey("ssm_in_multiplier", c.ssmInMultiplier);
  c.ssmMultipliers = optional<std::vector<float>>(json, "ssm_multipliers", readFloatList).value_or(c.ssmMultipliers);
  readFloatKey("ssm_out_multiplier", c.ssmOutMultiplier);
  readBoolKey("tie_word_embeddings", c.tieWordEmbeddings);
  readInt("vocab_size", c.vocabSize);
  return c;
}

// The order of the checks matters: list lengths first because sanitize() and mupVector() index
// into them, then positive sizes, then the divisibility and product checks that rely on those
// sizes.
void FalconH1Configuration::validate() const {
  if (vocabSize < 1)
    SSMFields::refuse(falconFamily, "vocab_size must be at least 1 (got " + std::to_string(vocabSize) + ")");
  // Only a shorter list is refused. Further entries pass and are not read, and the same holds for
  // the five ssm_multipliers.
  if (mlpMultipliers.size() < 2)
    SSMFields::refuse(falconFamily,
                      "mlp_multipliers must hold 2 entries (gate, down), got " + std::to_string(mlpMultipliers.size()));
  if (ssmMultipliers.size() < 5)
    SSMFields::refuse(falconFamily, "ssm_multipliers must hold 5 entries (gate, x, B, C, dt), got " +
                                        std::to_string(ssmMultipliers.size()));
  // Has to come before the remainders below, which would otherwise divide by zero for
  // num_key_value_heads or mamba_n_groups of 0.
  SSMFields::requirePositive(falconFamily, {{"hidden_size", hiddenSize},
                                            {"head_dim", headDim},
                                            {"num_attention_heads", numAttentionHeads},
                                            {"num_key_value_heads", numKeyValueHeads},
                                            {"intermediate_size", mlpWidth()},
                                            {"mamba_chunk_size", mambaChunkSize},
                                            {"mamba_d_conv", mambaDConv},
                                            {"mamba_d_head", mambaDHead},
                                            {"mamba_d_ssm", mambaDSSM},
                                            {"mamba_d_state", mambaDState},
                                            {"mamba_n_groups", mambaNGroups},
                                            {"mamba_n_heads", mambaNHeads}});
  if (numHiddenLayers < 0) SSMFields::refuse(falconFamily, "num_hidden_layers must not be negative");
  if (numAttentionHeads % numKeyValueHeads != 0)
    SSMFields::refuse(falconFamily, "num_attention_heads must be a multiple of num_key_value_heads");
  if (mambaNHeads % mambaNGroups != 0)
    SSMFields::refuse(falconFamily, "mamba_n_heads (" + std::to_string(mambaNHeads) +
                                        ") must be a multiple of mamba_n_groups (" + std::to_string(mambaNGroups) +
                                        ")");
  // The overflow test stands first so that the product is only computed when it fits. For example,
  // 24 heads of width 64 require mamba_d_ssm to be 1536.
  if (productOverflows({mambaNHeads, mambaDHead}) || mambaDSSM != mambaNHeads * mambaDHead)
    SSMFields::refuse(falconFamily, "mamba_d_ssm (" + std::to_string(mambaDSSM) +
                                        ") must equal mamba_n_heads × mamba_d_head (" + std::to_string(mambaNHeads) +
                                        " × " + std::to_string(mambaDHead) + ")");
  // Covers the element counts of the weight matrices, with a small factor for the parts held
  // together. The mixer's input projection, for instance, has 2 × mamba_d_ssm + mamba_n_heads rows
  // besides its B and C rows, and since a head is at least 1 wide this is at most 3 × mamba_d_ssm.
  if (productOverflows({3, numAttentionHeads, headDim, hiddenSize}) || productOverflows({vocabSize, hiddenSize}) ||
      productOverflows({3, mlpWidth(), hiddenSize}) || productOverflows({3, mambaDSSM, hiddenSize}) ||
      productOverflows({4, mambaNGroups, mambaDState, hiddenSize}) || productOverflows({mambaDSSM, mambaDState}) ||
      productOverflows({2, mambaNGroups, mambaDState, mambaDConv}))
    SSMFields::refuse(falconFamily, "layer sizes overflow");
}

// Translates the configuration for the mixer. The two projections take their bias from different
// settings: the input one from mamba_proj_bias, the output one from projectors_bias.
Mamba2MixerLayout FalconH1Configuration::mixerLayout() const {
  Mamba2MixerLayout m;
  m.hiddenSize = hiddenSize;
  m.heads = mambaNHeads;
  m.headDim = mambaDHead;
  m.intermediateSize = mambaDSSM;
  m.groups = mambaNGroups;
  m.stateSize = mambaDState;
  m.convKernel = mambaDConv;
  m.inProjBias = mambaProjBias;
  m.outProjBias = projectorsBias;
  m.convBias = mambaConvBias;
  m.timeStepLimit = SSMTimeStepLimit{};
  m.chunkLength = mambaChunkSize;
  // mamba_norm_before_gate only counts when mamba_rms_norm is on; otherwise there is no gate norm
  // whichever order is set.
  m.gateNorm = !mambaRMSNorm ? Mamba2GateNorm::none
                             : (mambaNormBeforeGate ? Mamba2GateNorm::normThenGate : Mamba2GateNorm::gateThenNorm);
  m.normEps = rmsNormEps;
  m.useCacheLengths = true;
  return m;
}

// Gives one factor per row of the mixer's in_proj weight, in the order gate, x, B, C, dt. With
// mamba_d_ssm 4, 2 heads, 1 group and state size 2 the segments are 4, 4, 2, 2 and 2 rows, 14 in
// all. It needs five ssm_multipliers, which validate() ensures.
std::vector<float> FalconH1Configuration::mupVector() const {
  const std::int64_t GN = mambaNGroups * mambaDState;
  const std::int64_t widths[] = {mambaDSSM, mambaDSSM, GN, GN, mambaNHeads};
  std::vector<float> out;
  for (int segment = 0; segment < 5; ++segment)
    out.insert(out.end(), static_cast<std::size_t>(widths[segment]), ssmMultipliers[static_cast<std::size_t>(segment)]);
  return out;
}

FalconH1DecoderLayer::FalconH1DecoderLayer(const FalconH1Configuration& c) {
  setChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("pre_ff_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  HybridAttentionLayout a;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.numAttentionHeads;
  a.kvHeads = c.numKeyValueHeads;
  a.headDim = c.headDim;
  a.bias = c.attentionBias;
  // The usual 1/√headDim of scaled dot-product attention; a width of 64 gives 0.125.
  a.scale = static_cast<float>(std::pow(static_cast<double>(c.headDim), -0.5));
  a.keyMultiplier = c.keyMultiplier;
  std::optional<LMCommon::RoPEScalingConfig> scaling;
  if (c.ropeScaling)
    scaling = LMCommon::RoPEScalingConfig{{"type", LMCommon::StringOrNumber::string("linear")},
                                          {"factor", LMCommon::StringOrNumber::floating(*c.ropeScaling)}};
  a.rope = LMCommon::initializeRope(static_cast<int>(c.headDim), c.ropeTheta, c.ropeTraditional, scaling,
                                    c.maxPositionEmbeddings);
  // Checked before the attention is built, so a failed rotary setup is reported as a configuration
  // error under this family's name.
  if (!a.rope) SSMFields::refuse(falconFamily, "no rotary embedding can be built from these settings");
  setChild("self_attn", std::make_shared<HybridAttention>(a));
  setChild("mamba", std::make_shared<Mamba2Mixer>(c.mixerLayout()));
  setChild("feed_forward", std::make_shared<FalconH1MLP>(c.hiddenSize, c.mlpWidth(), c.mlpBias));
}

// Runs both branches on the same normed input, then the feed-forward on its own norm of the sum.
// The masks come ready-made from forward(), and checkpointAfter reaches only the mixer, not the
// attention.
Array FalconH1DecoderLayer::operator()(const Array& x, LMCommon::KVCache* cache,
                                       const LMCommon::AttentionMaskMode& attentionMask,
                                       const std::optional<Array>& mambaMask,
                                       std::optional<std::int64_t> checkpointAfter) const {
  // With a null cache, or one that is not a list, both pointers below end up null and the two
  // branches run without stored state. Slot 0 is the mixer's and slot 1 the attention's, as
  // newCache() lays them out.
  auto* list = dynamic_cast<LMCommon::CacheList*>(cache);
  auto* states = list && list->size() >= 1 ? dynamic_cast<LMCommon::MambaCache*>((*list)[0].get()) : nullptr;
  LMCommon::KVCache* attentionCache = list && list->size() >= 2 ? (*list)[1].get() : nullptr;
  const Array u = falconNorm(*this, "input_layernorm", x);
  const Array m = static_cast<const Mamba2Mixer&>(*child("mamba"))(u, mambaMask, states, checkpointAfter);
  const Array a = static_cast<const HybridAttention&>(*child("self_attn"))(u, attentionMask, attentionCache);
  // Neither branch sees the other's output; both are added to the untouched input x, not to its
  // normed form u.
  const Array r = arrays::add(arrays::add(x, m), a);
  return arrays::add(r,
                     static_cast<const FalconH1MLP&>(*child("feed_forward"))(falconNorm(*this, "pre_ff_layernorm", r)));
}

// The clamp is needed because kvHeads_ is filled before validate() runs in the body, where a
// negative layer count is refused; converted directly, it would ask for an enormous vector.
FalconH1Model::FalconH1Model(const FalconH1Configuration& configuration)
    : configuration_(configuration),
      kvHeads_(static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.numHiddenLayers)),
               configuration.numKeyValueHeads) {
  configuration_.validate();
  const FalconH1Configuration& c = configuration_;
  auto inner = std::make_shared<Module>();
  inner->setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<Module>> layers;
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<FalconH1DecoderLayer>(c));
  inner->setChildren("layers", std::move(layers));
  inner->setChild("final_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("model", inner);
  if (!c.tieWordEmbeddings) setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabSize, false));
}

// Shared path of both call forms. logitsToKeep of 0 returns logits for every position, while an
// absent value takes the configured num_logits_to_keep.
Array FalconH1Model::forward(const Array& inputs, Caches* cache, std::optional<std::int64_t> logitsToKeep,
                             std::optional<std::int64_t> checkpointAfter) const {
  const auto& inner = *child("model");
  const auto& layers = inner.children("layers");
  requireCachePerLayer("FalconH1Model", cache, layers.size());
  // One entry of another kind, or a null one, makes the whole pass run without a cache, so layers
  // never mix cached and uncached state. It also makes the unchecked cast in layerCache valid.
  if (cache)
    for (const auto& entry : *cache)
      if (!dynamic_cast<const LMCommon::CacheList*>(entry.get())) {
        cache = nullptr;
        break;
      }
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  Array h = applyEmbedding(inner, "embed_tokens", tokens);
  auto layerCache = [&](std::size_t i) -> LMCommon::CacheList* {
    return cache && i < cache->size() ? static_cast<LMCommon::CacheList*>((*cache)[i].get()) : nullptr;
  };
  // Both masks are built once, from the first layer's caches and before any layer runs, then
  // shared by all layers. This relies on the layers' caches standing at the same position.
  std::optional<Array> mambaMask;
  const LMCommon::KVCache* firstAttention = nullptr;
  if (const LMCommon::CacheList* first = layerCache(0)) {
    if (first->size() >= 1)
      if (const auto* states = dynamic_cast<const LMCommon::MambaCache*>((*first)[0].get()))
        mambaMask = states->makeMask(h.dim(1));
    if (first->size() >= 2) firstAttention = (*first)[1].get();
  }
  const LMCommon::AttentionMaskMode attentionMask =
      LMCommon::createAttentionMask(h, firstAttention, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const FalconH1DecoderLayer&>(*layers[i])(h, layerCache(i), attentionMask, mambaMask,
                                                             checkpointAfter);
  h = falconNorm(inner, "final_layernorm", h);
  const std::int64_t keep = logitsToKeep.value_or(configuration_.numLogitsToKeep);
  // Cutting before the output head avoids computing logits that would be dropped. With 8 positions
  // and keep = 1 only position 7 remains; a keep of 8 or more leaves the sequence whole.
  if (keep > 0 && keep < h.dim(1)) h = arrays::sliceAxis(h, 1, h.dim(1) - keep, h.dim(1));
  // No factor is needed here, since sanitize() has already put the head's multiplier into the
  // lm_head weight.
  if (!configuration_.tieWordEmbeddings) return applyLinear(*this, "lm_head", h);
  const Array logits = applyEmbeddingAsLinear(inner, "embed_tokens", h);
  // The tied matrix carries the embedding multiplier, so the logits are divided by it and
  // multiplied by the head's own. With 4 for the embedding and 0.5 for the head the ratio is
  // 0.125, and 4 × 0.125 gives the wanted 0.5.
  const double ratio = static_cast<double>(configuration_.lmHeadMultiplier) / configuration_.embeddingMultiplier;
  return arrays::multiply(logits, Array::scalar(ratio, logits.dtype()));
}

// Passes 0 explicitly, so this form returns every position whatever num_logits_to_keep says.
Array FalconH1Model::callAsFunction(const Array& inputs, Caches* cache) { return forward(inputs, cache, 0); }

// Unlike the plain form, this one follows num_logits_to_keep and takes the checkpoint position for
// the mixers' state from the passed state.
LMCommon::LMOutput FalconH1Model::callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                                 const std::optional<LMCommon::LMOutput::State>& state) {
  return LMCommon::LMOutput(forward(input.tokens, cache, std::nullopt, speculativeCheckpointIndex(state)));
}

// The attention cache is made once from the parameters and serves as a pattern: each layer gets
// its own copy, because a shared one would mix the keys and values of different layers.
LMCommon::LanguageModel::Caches FalconH1Model::newCache(const LMCommon::GenerateParameters* parameters) {
  const std::shared_ptr<LMCommon::KVCache> attention = LMCommon::makeAttentionKVCache(parameters);
  Caches caches;
  for (std::int64_t i = 0; i < configuration_.numHiddenLayers; ++i)
    caches.push_back(std::make_shared<LMCommon::CacheList>(
        LMCommon::KVCacheList{std::make_shared<LMCommon::MambaCache>(), attention->copy()}));
  return caches;
}

LMCommon::WeightMap FalconH1Model::sanitize(LMCommon::WeightMap weights,
                                            const std::map<std::string, std::string>& metadata) const {
  // Weights saved with this marker already hold the multipliers. Scaling them again would apply
  // each factor twice, so only the head filter runs.
  const auto marker = metadata.find(falconH1ScalingMetadataKey);
  if (marker != metadata.end() && marker->second == falconH1ScalingMetadataValue)
    return LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  return sanitize(std::move(weights));
}

// Without metadata, the axis order of the first layer's convolution weight decides whether the
// weights still need converting. That one tensor speaks for the whole checkpoint: either
// everything is scaled and transposed, or nothing is.
LMCommon::WeightMap FalconH1Model::sanitize(LMCommon::WeightMap weights) const {
  const FalconH1Configuration& c = configuration_;
  weights = LMCommon::filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings);
  static const std::string probe = "model.layers.0.mamba.conv1d.weight";
  const auto first = weights.find(probe);
  if (first == weights.end()) {
    // A model with no layers has no convolution to look at, so its weights go back unscaled; with
    // layers, a missing probe is an error rather than a guess.
    if (c.numHiddenLayers == 0) return weights;
    throw arrays::nn::UpdateError("FalconH1Model: the checkpoint holds no " + probe + ", so its layout cannot be told");
  }
  // With a kernel of 4, an unconverted weight is [C, 1, 4]: 1 >= 4 fails and the conversion goes
  // on. The transpose below makes it [C, 4, 1], where 4 >= 1 holds, so a second pass returns
  // early.
  if (first->second.ndim() == 3 && first->second.dim(1) >= first->second.dim(-1)) return weights;
  const std::vector<float> mup = c.mupVector();
  for (auto& [key, value] : weights) {
    auto ends = [&](const char* suffix) { return key.ends_with(suffix); };
    // The suffixes exclude one another, so each weight is scaled at most once. Keys that match
    // none, such as up_proj and the norms, pass unchanged.
    if (ends("embed_tokens.weight"))
      value = falconScaled(value, c.embeddingMultiplier);
    else if (ends("lm_head.weight"))
      value = falconScaled(value, c.lmHeadMultiplier);
    else if (ends("q_proj.weight") || ends("k_proj.weight") || ends("v_proj.weight"))
      value = falconScaled(value, c.attentionInMultiplier);
    else if (ends("o_proj.weight"))
      value = falconScaled(value, c.attentionOutMultiplier);
    else if (ends("out_proj.weight"))
      value = falconScaled(value, c.ssmOutMultiplier);
    else if (ends("gate_proj.weight"))
      value = falconScaled(value, c.mlpMultipliers[0]);
    else if (ends("down_proj.weight"))
      value = falconScaled(value, c.mlpMultipliers[1]);
    else if (ends("in_proj.weight")) {
      // The factors are assigned row by row, so a differing row count is reported with the key and
      // both numbers before the multiplication is tried.
      if (value.ndim() != 2 || value.dim(0) != static_cast<std::int64_t>(mup.size()))
        throw arrays::nn::UpdateError("FalconH1Model: " + key + " has " +
                                      std::to_string(value.ndim() ? value.dim(0) : 0) +
                                      " rows where the configuration gives " + std::to_string(mup.size()));
      // Each row gets the common input multiplier times its segment's factor from mupVector().
      value = falconScaled(value, c.ssmInMultiplier, &mup);
    } else if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3)
      value = arrays::transpose(value, {0, 2, 1});
  }
  return weights;
}

// Counterpart of the check in the metadata form of sanitize(): stored with converted weights, this
// entry makes a later load skip the scaling.
std::map<std::string, std::string> FalconH1Model::modelConversionMetadata() const {
  return {{falconH1ScalingMetadataKey, falconH1ScalingMetadataValue}};
}

std::vector<std::shared_ptr<Module>> FalconH1Model::loraLayers() const { return child("model")->children("layers"); }

}  // namespace LMText
