/*
 * Builds one decoder block and runs it. The constructors register children and parameters under
 * fixed names, and the call operators fetch them by the same strings and cast them without a
 * check, so a name or type must change in both places together. A call adds the normed attention
 * output to its input, giving h; the dense feed-forward and, when enabled, the routed experts both
 * start from h rather than from each other. The result object of the attention is reused as the
 * layer's own: its output is overwritten while its keys, values and offset pass through for later
 * layers.
 */
#include <LMText/families/gemma/Gemma4DecoderLayer.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/layers/RouterTopK.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;

namespace {

// The decoder layers' norms use this eps whatever the configuration says;
// the configuration refuses any other.
constexpr float gemma4LayerEps = 1e-6f;

Array gemma4Norm(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

// a + norm(b).
Array gemma4Residual(const arrays::nn::Module& parent, const std::string& name, const Array& a, const Array& b) {
  return arrays::add(a, gemma4Norm(parent, name, b));
}

}  // namespace

Gemma4TextRouter::Gemma4TextRouter(const Gemma4TextConfiguration& c) : eps_(c.rmsNormEps) {
  // Both settings are optional and are dereferenced below, so this check has to come before any
  // use of them.
  if (!c.numExperts || !c.topKExperts)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "Gemma4 MoE router requires numExperts and topKExperts in config");
  topK_ = static_cast<int>(*c.topKExperts);
  // This is 1 / sqrt(hidden): a hidden size of 1024 gives 0.03125. It stays out of the "scale"
  // parameter and is multiplied in on each call, so loaded weights must not contain it already.
  rootSize_ = std::pow(static_cast<float>(c.hiddenSize), -0.5f);
  setChild("proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, *c.numExperts, false));
  setParameter("scale", arrays::ones({c.hiddenSize}, arrays::Dtype::Float32));
  setParameter("per_expert_scale", arrays::ones({*c.numExperts}, arrays::Dtype::Float32));
}

std::pair<Array, Array> Gemma4TextRouter::operator()(const Array& x) const {
  const Array weight = arrays::astype(
      arrays::multiply(parameter("scale"), Array::scalar(rootSize_, parameter("scale").dtype())), x.dtype());
  const Array logits = applyLinear(*this, "proj", arrays::fast::rmsNorm(x, weight, eps_));
  auto [indices, top] = LMCommon::moeRouterTopK(logits, topK_, false);
  // The softmax runs over the k kept logits alone. With k = 2 and logits 2 and 1 it gives about
  // 0.731 and 0.269; expert scales of 1 and 0.5 then make the weights 0.731 and 0.134, so they
  // need not sum to 1.
  Array weights = arrays::softmax(top, -1);
  const Array scales = arrays::astype(arrays::take(parameter("per_expert_scale"), indices), weights.dtype());
  return {indices, arrays::multiply(weights, scales)};
}

Gemma4TextExperts::Gemma4TextExperts(const Gemma4TextConfiguration& c) {
  if (!c.numExperts || !c.moeIntermediateSize)
    throw LMCommon::ModelFactoryError::invalidConfiguration(
        "Gemma4 MoE experts require numExperts and moeIntermediateSize in config");
  setChild("switch_glu", std::make_shared<LMCommon::SwitchGLU>(
                             c.hiddenSize, *c.moeIntermediateSize, *c.numExperts,
                             [](const Array& gate) { return arrays::geluApprox(gate); }, false));
}

Array Gemma4TextExperts::operator()(const Array& x, const Array& indices, const Array& weights) const {
  // Batch and position are folded into one axis, so each token is a row with its own k experts: B
  // = 2 and L = 5 give 10 rows. The last reshape undoes this.
  const std::int64_t B = x.dim(0), L = x.dim(1), H = x.dim(2), k = indices.dim(-1);
  const auto& glu = static_cast<const LMCommon::SwitchGLU&>(*child("switch_glu"));
  const Array y = glu(arrays::reshape(x, {B * L, H}), arrays::reshape(indices, {B * L, k}));
  const Array scores = arrays::astype(arrays::reshape(weights, {B * L, k}), y.dtype());
  return arrays::reshape(LMCommon::weightedExpertSum(y, scores), {B, L, H});
}

Gemma4DecoderLayer::Gemma4DecoderLayer(const Gemma4TextConfiguration& c, const std::vector<std::string>& types,
                                       std::int64_t layerIdx, bool forceKvShared)
    : experts_(c.enableMoEBlock), perLayerInput_(c.hiddenSizePerLayerInput >= 1) {
  // Used here for the feed-forward width, which may depend on the layer; the attention is given
  // the configuration and index instead.
  const Gemma4LayerSettings settings = Gemma4LayerSettings::of(c, types, layerIdx);
  setChild("self_attn", std::make_shared<Gemma4Attention>(c, types, layerIdx, forceKvShared));
  setChild("mlp", std::make_shared<Gemma4MLP>(c.hiddenSize, settings.mlpWidth, true));
  for (const char* name :
       {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
    setChild(name, std::make_shared<RMSNorm>(c.hiddenSize, gemma4LayerEps));
  // The same flag guards the lookups in the call operator. These three norms come on top of the
  // four above, which the expert path also uses.
  if (experts_) {
    setChild("router", std::make_shared<Gemma4TextRouter>(c));
    setChild("experts", std::make_shared<Gemma4TextExperts>(c));
    for (const char* name :
         {"post_feedforward_layernorm_1", "post_feedforward_layernorm_2", "pre_feedforward_layernorm_2"})
      setChild(name, std::make_shared<RMSNorm>(c.hiddenSize, gemma4LayerEps));
  }
  // The gate narrows hidden to the per-layer size and the projection widens it back, so the
  // product with the per-layer input is formed at the small size.
  if (perLayerInput_) {
    setChild("per_layer_input_gate",
             std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.hiddenSizePerLayerInput, false));
    setChild("per_layer_projection",
             std::make_shared<arrays::nn::Linear>(c.hiddenSizePerLayerInput, c.hiddenSize, false));
    setChild("post_per_layer_input_norm", std::make_shared<RMSNorm>(c.hiddenSize, gemma4LayerEps));
  }
  setParameter("layer_scalar", arrays::ones({1}, arrays::Dtype::Float32));
}

const Gemma4Attention& Gemma4DecoderLayer::attention() const {
  return static_cast<const Gemma4Attention&>(*child("self_attn"));
}

Gemma4AttentionResult Gemma4DecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                                     LMCommon::KVCache* cache,
                                                     const std::optional<Array>& perLayerInput,
                                                     const LMCommon::Gemma4SharedKVState* sharedKV,
                                                     const std::optional<LMCommon::RoPEOffset>& positionOffset) const {
  Gemma4AttentionResult attended =
      attention()(gemma4Norm(*this, "input_layernorm", x), mask, cache, sharedKV, positionOffset);
  const Array h = gemma4Residual(*this, "post_attention_layernorm", x, attended.output);

  const auto& mlp = static_cast<const Gemma4MLP&>(*child("mlp"));
  const Array dense = mlp(gemma4Norm(*this, "pre_feedforward_layernorm", h));
  Array out;
  if (experts_) {
    const Array d = gemma4Norm(*this, "post_feedforward_layernorm_1", dense);
    // The router sees the gemma4Residual stream itself.
    const auto [indices, weights] = static_cast<const Gemma4TextRouter&>(*child("router"))(h);
    const auto& experts = static_cast<const Gemma4TextExperts&>(*child("experts"));
    // The experts read h through their own norm, while the router was given h directly and norms
    // it itself with its learned scale.
    const Array e = gemma4Norm(*this, "post_feedforward_layernorm_2",
                               experts(gemma4Norm(*this, "pre_feedforward_layernorm_2", h), indices, weights));
    // The two normed branches are summed first and normed once more as a whole: h + norm(d + e).
    out = gemma4Residual(*this, "post_feedforward_layernorm", h, arrays::add(d, e));
  } else {
    out = gemma4Residual(*this, "post_feedforward_layernorm", h, dense);
  }

  // A layer built with the gate can still be called without a per-layer input; the step is then
  // skipped.
  if (perLayerInput_ && perLayerInput) {
    const Array gated =
        arrays::multiply(arrays::geluApprox(applyLinear(*this, "per_layer_input_gate", out)), *perLayerInput);
    out = gemma4Residual(*this, "post_per_layer_input_norm", out, applyLinear(*this, "per_layer_projection", gated));
  }
  // The single scalar is cast first so that the product keeps the type of the hidden states.
  attended.output = arrays::multiply(out, arrays::astype(parameter("layer_scalar"), out.dtype()));
  return attended;
}

}  // namespace LMText
