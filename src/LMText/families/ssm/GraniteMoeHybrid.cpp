/*
 * Builds and runs a decoder stack in which each entry of the layer type list selects a Mamba2
 * mixer or an attention block, followed by a dense or expert feed-forward part. Decoding fills the
 * configuration, and the model constructor checks sizes before building one layer per entry. A
 * forward pass embeds tokens, sends them through the layers with one shared attention mask and a
 * cache slot per layer, then normalises and projects to logits. Weights must pass through sanitize
 * first if their feed-forward projections are still fused, because its output keys have to match
 * the child names set by the constructors.
 */
#include <LMText/families/ssm/GraniteMoeHybrid.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/families/ssm/HybridAttention.hpp>
#include <LMText/families/ssm/Mamba2.hpp>
#include <LMText/families/ssm/SSMFields.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;
using arrays::nn::Module;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const std::string graniteFamily = "GraniteMoeHybridModel";

// Throws the message exactly as given; the other refusals go through SSMFields::refuse together
// with the family name.
[[noreturn]] void graniteRefuse(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration(message);
}

// The cast is unchecked, so the named child must have been registered as an RMSNorm.
Array graniteNorm(const Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

// Turns the optional Mamba settings into a mixer layout. It runs only for "mamba" layers, so a
// configuration listing only attention layers may omit these keys.
std::shared_ptr<Module> graniteMamba(const GraniteMoeHybridConfiguration& c) {
  // Presence is tested before the values are dereferenced below; reading an empty optional would
  // be undefined behaviour.
  if (!c.mambaHeads || !c.mambaHeadDim || !c.mambaStateDim || !c.mambaConvKernel || !c.mambaGroups)
    graniteRefuse("GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration");
  // Must precede the remainder below, since zero groups would divide by zero.
  SSMFields::requirePositive(graniteFamily, {{"mamba_n_heads", *c.mambaHeads},
                                             {"mamba_d_head", *c.mambaHeadDim},
                                             {"mamba_d_state", *c.mambaStateDim},
                                             {"mamba_d_conv", *c.mambaConvKernel},
                                             {"mamba_n_groups", *c.mambaGroups}});
  // Heads are shared evenly among the groups: 128 heads with 3 groups leave a remainder of 2 and
  // are refused, while 128 with 4 pass.
  if (*c.mambaHeads % *c.mambaGroups != 0)
    SSMFields::refuse(graniteFamily, "mamba_n_heads (" + std::to_string(*c.mambaHeads) +
                                         ") must be a multiple of mamba_n_groups (" + std::to_string(*c.mambaGroups) +
                                         ")");
  // Checked while the factors are still separate, so that the heads × headDim product below and
  // the sizes derived from it cannot wrap around.
  if (productOverflows({*c.mambaHeads, *c.mambaHeadDim, c.hiddenSize, 3}) ||
      productOverflows({*c.mambaGroups, *c.mambaStateDim, 2, c.hiddenSize}) ||
      productOverflows({*c.mambaGroups, *c.mambaStateDim, 2, *c.mambaConvKernel}) ||
      productOverflows({*c.mambaHeads, *c.mambaHeadDim, *c.mambaStateDim}))
    SSMFields::refuse(graniteFamily, "the Mamba layer sizes overflow");
  Mamba2MixerLayout m;
  m.hiddenSize = c.hiddenSize;
  m.heads = *c.mambaHeads;
  m.headDim = *c.mambaHeadDim;
  // The inner width follows from the heads and does not depend on hidden_size: 128 heads of 64
  // give 8192.
  m.intermediateSize = m.heads * m.headDim;
  m.groups = *c.mambaGroups;
  m.stateSize = *c.mambaStateDim;
  m.convKernel = *c.mambaConvKernel;
  m.inProjBias = c.mambaProjBias.value_or(false);
  // One key, "mamba_proj_bias", decides the bias of both projections; absent means no bias, as it
  // does for the convolution.
  m.outProjBias = m.inProjBias;
  m.convBias = c.mambaConvBias.value_or(false);
  m.timeStepLimit = c.timeStepLimitPair();
  m.chunkLength = 256;
  m.gateNorm = Mamba2GateNorm::gateThenNorm;
  m.normEps = c.rmsNormEps;
  return std::make_shared<Mamba2Mixer>(m);
}

// Builds the attention block for "attention" layers. The positive check comes first because both
// head counts are used as divisors right after it.
std::shared_ptr<Module> graniteAttention(const GraniteMoeHybridConfiguration& c) {
  SSMFields::requirePositive(graniteFamily,
                             {{"num_attention_heads", c.attentionHeads}, {"num_key_value_heads", c.kvHeads}});
  if (c.attentionHeads % c.kvHeads != 0)
    SSMFields::refuse(graniteFamily, "num_attention_heads must be a multiple of num_key_value_heads");
  const std::int64_t hd = c.hiddenSize / c.attentionHeads;
  // The integer division yields 0 when there are more heads than hidden units, for example 8 / 16,
  // and a zero head size is refused here.
  if (hd < 1) SSMFields::refuse(graniteFamily, "hidden_size must be at least num_attention_heads");
  HybridAttentionLayout a;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.attentionHeads;
  a.kvHeads = c.kvHeads;
  a.headDim = hd;
  a.bias = c.attentionBias;
  // The score scale is taken from the configuration as it stands, not computed from the head size
  // as 1/sqrt(headDim).
  a.scale = c.attentionMultiplier;
  // Only the exact string "nope" leaves the rotary embedding unset; any other value, including an
  // unfamiliar one, gets it.
  if (c.positionEmbeddingType != "nope")
    a.rope = LMCommon::initializeRope(static_cast<int>(hd), c.ropeTheta, false, std::nullopt, c.maxPositionEmbeddings);
  return std::make_shared<HybridAttention>(a);
}

// Mixture of experts: the router must run first, because its indices tell the switch layer which
// experts to apply to each token and its scores weight their outputs in the final sum. The child
// names are also the weight key segments that sanitize writes.
class GraniteMoeHybridMoE : public Module {
 public:
  GraniteMoeHybridMoE(std::int64_t hidden, std::int64_t width, std::int64_t experts, std::int64_t topK) {
    setChild("switch_mlp", std::make_shared<LMCommon::SwitchGLU>(hidden, width, experts, false));
    setChild("router", std::make_shared<GraniteMoeHybridTopKGating>(hidden, experts, topK));
  }
  std::string typeName() const override { return "GraniteMoeHybridMoE"; }
  Array operator()(const Array& x) const {
    const auto [indices, scores] = static_cast<const GraniteMoeHybridTopKGating&>(*child("router"))(x);
    const Array y = static_cast<const LMCommon::SwitchGLU&>(*child("switch_mlp"))(x, indices);
    return LMCommon::weightedExpertSum(y, scores);
  }
};

// Gated MLP whose gate and value projections share one matrix of 2 × width outputs. With width 4,
// outputs 0 to 3 pass through SiLU and multiply outputs 4 to 7. Because this block splits its own
// output, sanitize leaves its weights fused when experts are enabled.
class GraniteMoeHybridSharedMLP : public Module {
 public:
  GraniteMoeHybridSharedMLP(std::int64_t hidden, std::int64_t width) : width_(width) {
    setChild("input_linear", std::make_shared<arrays::nn::Linear>(hidden, 2 * width, false));
    setChild("output_linear", std::make_shared<arrays::nn::Linear>(width, hidden, false));
  }
  std::string typeName() const override { return "GraniteMoeHybridSharedMLP"; }
  Array operator()(const Array& x) const {
    const Array u = applyLinear(*this, "input_linear", x);
    return applyLinear(*this, "output_linear",
                       arrays::multiply(arrays::silu(arrays::sliceAxis(u, -1, 0, width_)),
                                        arrays::sliceAxis(u, -1, width_, 2 * width_)));
  }

 private:
  // Kept from construction because the call needs it as the split point.
  std::int64_t width_;
};

// The same gated form with separate gate and value matrices, used when there are no experts.
// Sanitize produces these three keys from a fused checkpoint.
class GraniteMoeHybridMLP : public Module {
 public:
  GraniteMoeHybridMLP(std::int64_t hidden, std::int64_t width, bool bias) {
    setChild("gate_proj", std::make_shared<arrays::nn::Linear>(hidden, width, bias));
    setChild("down_proj", std::make_shared<arrays::nn::Linear>(width, hidden, bias));
    setChild("up_proj", std::make_shared<arrays::nn::Linear>(hidden, width, bias));
  }
  std::string typeName() const override { return "GraniteMoeHybridMLP"; }
  Array operator()(const Array& x) const {
    return applyLinear(
        *this, "down_proj",
        arrays::multiply(arrays::silu(applyLinear(*this, "gate_proj", x)), applyLinear(*this, "up_proj", x)));
  }
};

}  // namespace

// Reads the keys but does not judge sizes; range checks wait for model construction. The expert,
// shared MLP and Mamba sizes stay optional, so that a layer can tell an absent key from a zero and
// refuse only when it needs the value.
GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GraniteMoeHybridConfiguration c;
  auto optionalInt = [&](const char* key) { return optional<std::int64_t>(json, key, decoding::readInt); };
  auto optionalBool = [&](const char* key) { return optional<bool>(json, key, readBool); };
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or(c.modelType);
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.hiddenLayers = requiredInt(json, "num_hidden_layers");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.attentionHeads = requiredInt(json, "num_attention_heads");
  c.kvHeads = requiredInt(json, "num_key_value_heads");
  c.attentionBias = readBool(decoding::requireMember(json, "attention_bias", {}), {"attention_bias"});
  c.embeddingMultiplier = requiredFloat(json, "embedding_multiplier");
  c.attentionMultiplier = requiredFloat(json, "attention_multiplier");
  c.logitsScaling = requiredFloat(json, "logits_scaling");
  c.residualMultiplier = requiredFloat(json, "residual_multiplier");
  c.layerTypes = readStringList(decoding::requireMember(json, "layer_types", {}), {"layer_types"});
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.ropeTheta = requiredFloat(json, "rope_theta");
  c.numLocalExperts = optionalInt("num_local_experts");
  c.numExpertsPerToken = optionalInt("num_experts_per_tok");
  c.sharedIntermediateSize = optionalInt("shared_intermediate_size");
  c.mambaHeads = optionalInt("mamba_n_heads");
  c.mambaHeadDim = optionalInt("mamba_d_head");
  c.mambaProjBias = optionalBool("mamba_proj_bias");
  c.mambaStateDim = optionalInt("mamba_d_state");
  c.mambaConvKernel = optionalInt("mamba_d_conv");
  c.mambaGroups = optionalInt("mamba_n_groups");
  c.mambaConvBias = optionalBool("mamba_conv_bias");
  c.mlpBias = optionalBool("mlp_bias").value_or(false);
  c.positionEmbeddingType =
      optional<std::string>(json, "position_embedding_type", decoding::readString).value_or(c.positionEmbeddingType);
  // An absent key means tied, so such a model has no "lm_head" child.
  c.tieWordEmbeddings = optionalBool("tie_word_embeddings").value_or(true);
  c.timeStepLimit = optional<std::vector<float>>(json, "time_step_limit", SSMFields::readLimitList);
  return c;
}

// A single-entry list supplies both ends: {0.5} gives (0.5, 0.5). With three entries the middle
// one is ignored, and an empty list counts as absent.
SSMTimeStepLimit GraniteMoeHybridConfiguration::timeStepLimitPair() const {
  if (timeStepLimit && !timeStepLimit->empty()) return {timeStepLimit->front(), timeStepLimit->back()};
  return {0.001f, 100.0f};
}

GraniteMoeHybridTopKGating::GraniteMoeHybridTopKGating(std::int64_t hiddenSize, std::int64_t experts, std::int64_t topK)
    : topK_(static_cast<int>(topK)) {
  setChild("layer", std::make_shared<arrays::nn::Linear>(hiddenSize, experts, false));
}

// The pair holds the expert indices first and their weights second, the order in which
// GraniteMoeHybridMoE unpacks it.
std::pair<Array, Array> GraniteMoeHybridTopKGating::operator()(const Array& x) const {
  return routeExperts(applyLinear(*this, "layer", x), topK_, RouterForm::selectedSoftmax, false);
}

// Registers either "mamba" or "self_attn", never both. The mamba_ flag comes from the same string,
// and the call operator relies on it to pick the child and the type it casts to, so the two must
// stay in step.
GraniteMoeHybridLayer::GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c, const std::string& layerType)
    : mamba_(layerType == "mamba"), useMoE_(c.useMoE()), residualMultiplier_(c.residualMultiplier) {
  if (layerType == "mamba")
    setChild("mamba", graniteMamba(c));
  else if (layerType == "attention")
    setChild("self_attn", graniteAttention(c));
  else
    graniteRefuse("Unknown layer type: " + layerType);
  setChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  // The name is the same for Mamba layers too; it normalises the input of the feed-forward part
  // whichever mixer came before.
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  if (useMoE_) {
    if (!c.numLocalExperts || !c.numExpertsPerToken)
      graniteRefuse("GraniteMoeHybridMoE requires MoE parameters in the configuration");
    const std::int64_t E = *c.numLocalExperts, k = *c.numExpertsPerToken;
    // useMoE_ already guarantees at least one expert, so a valid k exists. With 4 experts, k may
    // be 1 to 4; 0 and 5 are refused.
    if (k < 1 || k > E)
      SSMFields::refuse(graniteFamily, "num_experts_per_tok (" + std::to_string(k) +
                                           ") must lie between 1 and num_local_experts (" + std::to_string(E) + ")");
    // Tested before the expert weights are created, while the sizes are still separate factors.
    if (productOverflows({3, E, c.intermediateSize, c.hiddenSize}))
      SSMFields::refuse(graniteFamily, "the expert sizes overflow");
    setChild("block_sparse_moe", std::make_shared<GraniteMoeHybridMoE>(c.hiddenSize, c.intermediateSize, E, k));
    if (!c.sharedIntermediateSize)
      graniteRefuse("GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled");
    // The model constructor checks intermediate_size but not this width, which matters only when
    // experts are enabled.
    SSMFields::requirePositive(graniteFamily, {{"shared_intermediate_size", *c.sharedIntermediateSize}});
    setChild("shared_mlp", std::make_shared<GraniteMoeHybridSharedMLP>(c.hiddenSize, *c.sharedIntermediateSize));
  } else {
    setChild("mlp", std::make_shared<GraniteMoeHybridMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias));
  }
}

// With experts enabled, the experts and the shared MLP both read the same normed input, and their
// sum forms a single residual branch, so the caller applies the residual multiplier once to the
// total.
Array GraniteMoeHybridLayer::feedForward(const Array& x) const {
  if (!useMoE_) return static_cast<const GraniteMoeHybridMLP&>(*child("mlp"))(x);
  return arrays::add(static_cast<const GraniteMoeHybridMoE&>(*child("block_sparse_moe"))(x),
                     static_cast<const GraniteMoeHybridSharedMLP&>(*child("shared_mlp"))(x));
}

// Pre-norm block with two residual steps, the second starting from the result of the first. With a
// multiplier of 0.5, x = 2 and a mixer output of 4 give h = 4; a feed-forward output of 6 then
// gives 7.
Array GraniteMoeHybridLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                        LMCommon::KVCache* cache, std::optional<std::int64_t> checkpointAfter) const {
  const Array normed = graniteNorm(*this, "input_layernorm", x);
  // The mixer receives no mask, and a cache of another kind turns into null in the dynamic_cast,
  // so it then runs without one. The attention branch takes any cache but ignores checkpointAfter.
  const Array a = mamba_ ? static_cast<const Mamba2Mixer&>(*child("mamba"))(
                               normed, std::nullopt, dynamic_cast<LMCommon::MambaCache*>(cache), checkpointAfter)
                         : static_cast<const HybridAttention&>(*child("self_attn"))(normed, mask, cache);
  // Created in the dtype of x so that the scaling does not promote a lower-precision residual
  // stream.
  const Array residual = Array::scalar(static_cast<double>(residualMultiplier_), x.dtype());
  const Array h = arrays::add(x, arrays::multiply(a, residual));
  return arrays::add(h, arrays::multiply(feedForward(graniteNorm(*this, "post_attention_layernorm", h)), residual));
}

// Checks the shared sizes first, then builds the layers in list order, so a bad vocabulary is
// reported before any fault within a layer.
GraniteMoeHybridModel::GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& configuration)
    : configuration_(configuration) {
  const GraniteMoeHybridConfiguration& c = configuration_;
  if (c.vocabularySize < 1)
    SSMFields::refuse(graniteFamily, "vocab_size must be at least 1 (got " + std::to_string(c.vocabularySize) + ")");
  SSMFields::requirePositive(graniteFamily, {{"hidden_size", c.hiddenSize}, {"intermediate_size", c.intermediateSize}});
  if (productOverflows({c.vocabularySize, c.hiddenSize}) || productOverflows({2, c.intermediateSize, c.hiddenSize}))
    SSMFields::refuse(graniteFamily, "layer sizes overflow");
  // Layers without attention report 0, keeping one entry per layer: {"mamba", "attention"} with 4
  // key/value heads gives {0, 4}.
  for (const std::string& type : c.layerTypes) kvHeads_.push_back(type == "attention" ? c.kvHeads : 0);
  auto inner = std::make_shared<Module>();
  inner->setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<Module>> layers;
  for (std::size_t i = 0; i < c.layerTypes.size(); ++i) {
    layers.push_back(std::make_shared<GraniteMoeHybridLayer>(c, c.layerTypes[i]));
    // Remembers the earliest attention layer, whose cache forward uses to build the mask. It stays
    // empty in a model made only of Mamba layers.
    if (c.layerTypes[i] == "attention" && !firstAttentionIndex_) firstAttentionIndex_ = i;
  }
  inner->setChildren("layers", std::move(layers));
  inner->setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("model", inner);
  // A tied model registers no head and reuses the embedding matrix in forward; the same flag makes
  // sanitize filter the head weights.
  if (!c.tieWordEmbeddings)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabularySize, false));
}

Array GraniteMoeHybridModel::forward(const Array& inputs, Caches* cache,
                                     std::optional<std::int64_t> checkpointAfter) const {
  const auto& inner = *child("model");
  const auto& layers = inner.children("layers");
  // Must come before cacheAt is used, since that lambda indexes the list without a bounds check.
  requireCachePerLayer(graniteFamily, cache, layers.size());
  // A flat sequence of L tokens becomes a batch of one, [1, L]; the logits keep that batch axis.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  Array h = applyEmbedding(inner, "embed_tokens", tokens);
  h = arrays::multiply(h, Array::scalar(static_cast<double>(configuration_.embeddingMultiplier), h.dtype()));
  auto cacheAt = [&](std::size_t i) -> LMCommon::KVCache* { return cache ? (*cache)[i].get() : nullptr; };
  LMCommon::AttentionMaskMode mask = LMCommon::AttentionMaskMode::none();
  // One mask serves all attention layers. It is built before the loop because the layers advance
  // their caches as they run, and the mask has to reflect the state before this call. Without an
  // attention layer it stays "none".
  if (firstAttentionIndex_)
    mask = LMCommon::createAttentionMask(h, cacheAt(*firstAttentionIndex_), std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const GraniteMoeHybridLayer&>(*layers[i])(h, mask, cacheAt(i), checkpointAfter);
  h = graniteNorm(inner, "norm", h);
  const Array out = configuration_.tieWordEmbeddings ? applyEmbeddingAsLinear(inner, "embed_tokens", h)
                                                     : applyLinear(*this, "lm_head", h);
  return arrays::divide(out, Array::scalar(static_cast<double>(configuration_.logitsScaling), out.dtype()));
}

// Plain evaluation: no mixer state is checkpointed.
Array GraniteMoeHybridModel::callAsFunction(const Array& inputs, Caches* cache) {
  return forward(inputs, cache, std::nullopt);
}

// Reads the checkpoint position from the state and hands it down to the Mamba mixers, which can
// then keep an intermediate state for a later rewind.
LMCommon::LMOutput GraniteMoeHybridModel::callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                                         const std::optional<LMCommon::LMOutput::State>& state) {
  return LMCommon::LMOutput(forward(input.tokens, cache, speculativeCheckpointIndex(state)));
}

// The order must follow the layer list, because forward pairs caches and layers by index and a
// mixer can use only a MambaCache. Types other than these two cannot get here, as the constructor
// refuses them.
LMCommon::LanguageModel::Caches GraniteMoeHybridModel::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  for (const std::string& type : configuration_.layerTypes) {
    if (type == "mamba")
      caches.push_back(std::make_shared<LMCommon::MambaCache>());
    else
      caches.push_back(LMCommon::makeAttentionKVCache(parameters));
  }
  return caches;
}

// Brings checkpoint keys in line with the child names. Head and convolution weights are handled
// first in every case; the feed-forward renaming happens only if layer 0 still holds the fused
// key, so weights already split return early.
LMCommon::WeightMap GraniteMoeHybridModel::sanitize(LMCommon::WeightMap weights) const {
  const GraniteMoeHybridConfiguration& c = configuration_;
  weights = transposeConvolutionWeights(LMCommon::filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings));
  // Renames a key and does nothing if it is absent. The array handle is copied out before the
  // erase, which invalidates the iterator.
  auto move = [&](const std::string& from, const std::string& to) {
    auto it = weights.find(from);
    if (it == weights.end()) return;
    const Array value = it->second;
    weights.erase(it);
    weights[to] = value;
  };
  // Splits `from` along `axis` into two halves stored as `first` and `second`.
  auto split = [&](const std::string& from, int axis, const std::string& first, const std::string& second) {
    auto it = weights.find(from);
    if (it == weights.end()) return;
    const Array value = it->second;
    weights.erase(it);
    // The axis holds both halves back to back: length 16 gives 0 to 7 for the first key and 8 to
    // 15 for the second.
    const std::int64_t m = value.dim(axis);
    weights[first] = arrays::sliceAxis(value, axis, 0, m / 2);
    weights[second] = arrays::sliceAxis(value, axis, m / 2, m);
  };
  if (!c.useMoE()) {
    // Without experts, a fused checkpoint stores the dense MLP under "shared_mlp", so its weights
    // move to "mlp" as well as being split.
    if (!weights.count("model.layers.0.shared_mlp.input_linear.weight")) return weights;
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
      const std::string layer = "model.layers." + std::to_string(i), shared = layer + ".shared_mlp";
      // The first half must become the gate, matching the half that GraniteMoeHybridSharedMLP
      // passes through SiLU; swapping the names would still load but change the result. Axis 0 is
      // the output axis of a linear weight.
      split(shared + ".input_linear.weight", 0, layer + ".mlp.gate_proj.weight", layer + ".mlp.up_proj.weight");
      move(shared + ".output_linear.weight", layer + ".mlp.down_proj.weight");
    }
    return weights;
  }
  if (!weights.count("model.layers.0.block_sparse_moe.input_linear.weight")) return weights;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
    const std::string prefix = "model.layers." + std::to_string(i) + ".block_sparse_moe";
    // Expert weights carry the expert index on axis 0, so the fused outputs lie on axis 1: [4, 16,
    // 8] splits into two arrays of [4, 8, 8].
    split(prefix + ".input_linear.weight", 1, prefix + ".switch_mlp.gate_proj.weight",
          prefix + ".switch_mlp.up_proj.weight");
    move(prefix + ".output_linear.weight", prefix + ".switch_mlp.down_proj.weight");
  }
  return weights;
}

// Returns the decoder layers themselves, in run order, so changes to their children affect this
// model; the embedding, final norm and head are not included.
std::vector<std::shared_ptr<Module>> GraniteMoeHybridModel::loraLayers() const {
  return child("model")->children("layers");
}

}  // namespace LMText
