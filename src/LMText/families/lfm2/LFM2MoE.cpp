/*
 * Decodes the JSON configuration of a mixture-of-experts LFM2 model, builds its layer stack and
 * renames checkpoint weights to fit the module tree. The model constructor validates its own copy
 * of the configuration before it creates any layer, then picks a dense or a routed feed-forward by
 * layer index. During a forward pass the routed block asks route for expert indices and weights,
 * runs the chosen experts and sums their outputs. The weight clean-up reads the same stored
 * configuration, and its renaming has to come before the stacking, which looks for the new names.
 */
#include <LMText/families/lfm2/LFM2MoE.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>
#include <LMText/registry/RopeParameters.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/InitialValues.hpp>

namespace LMText {

using arrays::Array;
using arrays::Dtype;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const std::string lfm2MoEFamily = "LFM2MoEModel";

std::int64_t readInteger(const PlainValue& json, const char* key) { return requiredInt(json, key); }

}  // namespace

LFM2MoEConfiguration LFM2MoEConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  LFM2MoEConfiguration c;
  c.modelType = requiredText(json, "model_type");
  c.vocabularySize = readInteger(json, "vocab_size");
  c.hiddenSize = readInteger(json, "hidden_size");
  c.intermediateSize = readInteger(json, "intermediate_size");
  c.moeIntermediateSize = readInteger(json, "moe_intermediate_size");
  c.hiddenLayers = readInteger(json, "num_hidden_layers");
  c.numExperts = readInteger(json, "num_experts");
  c.numExpertsPerToken = readInteger(json, "num_experts_per_tok");
  c.normTopkProb = requiredBoolean(json, "norm_topk_prob");
  c.attentionHeads = readInteger(json, "num_attention_heads");
  c.kvHeads = readInteger(json, "num_key_value_heads");
  c.maxPositionEmbeddings = readInteger(json, "max_position_embeddings");
  c.useExpertBias = requiredBoolean(json, "use_expert_bias");
  c.numDenseLayers = readInteger(json, "num_dense_layers");
  c.normEps = requiredFloat(json, "norm_eps");
  c.convBias = requiredBoolean(json, "conv_bias");
  c.convLCache = readInteger(json, "conv_L_cache");
  // An absent factor becomes 1, the value for which route skips the multiplication.
  c.routedScalingFactor = optional<float>(json, "routed_scaling_factor", readFloat).value_or(1.0f);
  if (const PlainValue* parameters = decoding::optionalMember(json, "rope_parameters"))
    c.ropeParameters = LMCommon::decodeStringOrNumberMap(*parameters, {"rope_parameters"});
  // Needs ropeParameters decoded first, because the base is taken from that map together with a
  // fallback: the top-level "rope_theta", or 1e6 when that is absent too.
  c.ropeTheta = ropeParametersBase(c.ropeParameters, optional<float>(json, "rope_theta", readFloat).value_or(1e6f));
  // Both lists stay optional instead of defaulting to empty, so that fullAttnIdxs can still tell
  // an absent key from an empty list.
  c.fullAttnIdxsGiven = optional<std::vector<std::int64_t>>(json, "full_attn_idxs", readIntegerList);
  c.layerTypes = optional<std::vector<std::string>>(json, "layer_types", readStringList);
  return c;
}

std::vector<std::int64_t> LFM2MoEConfiguration::fullAttnIdxs() const {
  return lfm2AttentionIndices(fullAttnIdxsGiven, layerTypes, hiddenLayers, false);
}

LFM2LayerSizes LFM2MoEConfiguration::layerSizes() const { return lfm2LayerSizes(*this); }

// Checks run from the expert count outwards, since the bound on k relies on a valid count: with 8
// experts k = 8 passes and k = 9 is refused. The lower bound on k matters to route, which
// partitions at position k - 1, and the upper one makes the narrowing of k to int in the expert
// block lossless.
void LFM2MoEConfiguration::validate() const {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(lfm2MoEFamily + ": " + what);
  };
  if (numExperts < 1 || numExperts > 65536)
    refuse("num_experts must lie between 1 and 65536 (got " + std::to_string(numExperts) + ")");
  if (numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
    refuse("num_experts_per_tok must lie between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
           std::to_string(numExpertsPerToken));
  // There is no upper bound here: a value at or above num_hidden_layers simply makes each layer
  // dense.
  if (numDenseLayers < 0) refuse("num_dense_layers must not be negative (got " + std::to_string(numDenseLayers) + ")");
  if (moeIntermediateSize < 1)
    refuse("moe_intermediate_size must be at least 1 (got " + std::to_string(moeIntermediateSize) + ")");
  // A count inside the range above can still exceed a 64-bit integer once multiplied by both
  // widths, so the product has its own check before anything is allocated.
  if (productOverflows({numExperts, moeIntermediateSize, hiddenSize, 3})) refuse("the expert sizes overflow");
  validateLFM2Sizes(lfm2MoEFamily, layerSizes(), vocabularySize, hiddenLayers, fullAttnIdxs(), intermediateSize);
}

LFM2MoEMLP::LFM2MoEMLP(std::int64_t hidden, std::int64_t width) {
  // The child names are the ones sanitize writes; changing one here without the other leaves
  // weights that find no module.
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(hidden, width, false));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(hidden, width, false));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(width, hidden, false));
}

Array LFM2MoEMLP::operator()(const Array& x) const {
  return applyLinear(
      *this, "down_proj",
      LMCommon::compiledSiluProduct(applyLinear(*this, "gate_proj", x), applyLinear(*this, "up_proj", x)));
}

// Does not check the configuration itself; it relies on the model constructor having called
// validate, without which the cast of k to int could truncate.
Lfm2MoeSparseMoeBlock::Lfm2MoeSparseMoeBlock(const LFM2MoEConfiguration& c)
    : topK_(static_cast<int>(c.numExpertsPerToken)),
      normalise_(c.normTopkProb),
      bias_(c.useExpertBias),
      scaling_(c.routedScalingFactor) {
  setChild("gate", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.numExperts, false));
  setChild("switch_mlp",
           std::make_shared<LMCommon::SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, c.numExperts, false));
  // Registered under the same flag that route tests before reading it. Starting from zeros, it
  // leaves the selection unchanged until weights are loaded.
  if (bias_) setParameter("expert_bias", arrays::nn::initialZeros({c.numExperts}));
}

Lfm2MoeSparseMoeBlock::Routing Lfm2MoeSparseMoeBlock::route(const Array& x) const {
  // Scores, bias and normalisation are computed in float32 even for narrower activations; the call
  // operator casts the result back.
  const Array scores = arrays::sigmoid(arrays::astype(applyLinear(*this, "gate", x), Dtype::Float32));
  const Array selection =
      bias_ ? arrays::add(scores, arrays::astype(parameter("expert_bias"), Dtype::Float32)) : scores;
  // The partition puts the smallest values first, hence the negation. The order among the first k
  // is unspecified, which does no harm because the weights are gathered with these same indices.
  const Array indices =
      arrays::sliceAxis(arrays::argpartition(arrays::negative(selection), topK_ - 1, -1), -1, 0, topK_);
  Array weights = arrays::takeAlongAxis(scores, indices, -1);
  if (normalise_)
    weights = arrays::divide(weights, arrays::add(arrays::sum(weights, -1, true), Array::scalar(1e-6, Dtype::Float32)));
  // Comes after the normalisation, so normalised weights add up to about the scaling factor, not
  // to 1.
  if (scaling_ != 1.0f) weights = arrays::multiply(weights, Array::scalar(scaling_, Dtype::Float32));
  return {indices, weights};
}

Array Lfm2MoeSparseMoeBlock::operator()(const Array& x) const {
  const Routing routing = route(x);
  // The cast is unchecked: whatever is registered as "switch_mlp" must derive from SwitchGLU.
  const Array y = static_cast<const LMCommon::SwitchGLU&>(*child("switch_mlp"))(x, routing.indices);
  // Casting the weights to the input type keeps the float32 used for routing from spreading into
  // the layer's output.
  return LMCommon::weightedExpertSum(y, arrays::astype(routing.weights, x.dtype()));
}

LFM2MoEModel::LFM2MoEModel(const LFM2MoEConfiguration& configuration) : configuration_(configuration) {
  const LFM2MoEConfiguration& c = configuration_;
  c.validate();
  setChild("model", std::make_shared<LFM2Stack>(
                        c.layerSizes(), c.vocabularySize, c.hiddenLayers, c.fullAttnIdxs(),
                        [&](std::int64_t i) -> std::shared_ptr<LFM2FeedForward> {
                          // With num_dense_layers = 2, layers 0 and 1 are dense and routing starts
                          // at layer 2.
                          if (i < c.numDenseLayers)
                            return std::make_shared<LFM2MoEMLP>(c.hiddenSize, c.intermediateSize);
                          return std::make_shared<Lfm2MoeSparseMoeBlock>(c);
                        },
                        true));
}

LMCommon::WeightMap LFM2MoEModel::sanitize(LMCommon::WeightMap weights) const {
  weights = transposeShortConvolutionWeights(std::move(weights), 2);
  // The published names of the feed-forward projections; quantised
  // checkpoints carry the same names on their scales and biases.
  const std::pair<const char*, const char*> renames[] = {
      {"w1.", "gate_proj."}, {"w2.", "down_proj."}, {"w3.", "up_proj."}};
  // Map keys cannot be changed in place, so the entries move into a second map under their new
  // names.
  LMCommon::WeightMap renamed;
  for (auto& [key, value] : weights) {
    std::string name = key;
    for (const auto& [from, to] : renames)
      for (const char* kind : {"weight", "scales", "biases"}) {
        // Matching the kind along with the prefix turns "feed_forward.w2.weight" into
        // "feed_forward.down_proj.weight" and leaves a name such as "w2.bias" as it is.
        const std::string source = std::string(from) + kind, target = std::string(to) + kind;
        // The search resumes behind the inserted text, so a replacement is not scanned again.
        for (std::size_t at = name.find(source); at != std::string::npos; at = name.find(source, at + target.size()))
          name.replace(at, source.size(), target);
      }
    renamed.insert_or_assign(name, std::move(value));
  }
  return stackExpertWeights(std::move(renamed), configuration_.hiddenLayers, configuration_.numExperts, "feed_forward",
                            {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
}

}  // namespace LMText
