/*
 * Configures and runs a language model whose layers are all Mamba-2 residual blocks, and supplies
 * helpers for cache lists and convolution weights, some of which the Jamba model uses too. decode
 * fills the settings, validate refuses those that cannot be built, and mixerLayout turns them into
 * the layout each block's mixer is constructed from. Both forms of callAsFunction end in forward,
 * which embeds the tokens, makes one mask from the first cache, runs the blocks in order and maps
 * to the vocabulary. Layer i works with cache i throughout.
 */
#include <LMText/families/ssm/Mamba2.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/ssm/SSMFields.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <arrays/Arrays.hpp>

#include <stdexcept>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

Mamba2Configuration Mamba2Configuration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Mamba2Configuration c;
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or(c.modelType);
  c.numHeads = requiredInt(json, "num_heads");
  c.headDim = requiredInt(json, "head_dim");
  c.vocabSize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.stateSize = requiredInt(json, "state_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.layerNormEpsilon = optional<float>(json, "layer_norm_epsilon", readFloat).value_or(c.layerNormEpsilon);
  c.convKernel = requiredInt(json, "conv_kernel");
  c.nGroups = optional<std::int64_t>(json, "n_groups", decoding::readInt).value_or(c.nGroups);
  c.useBias = optional<bool>(json, "use_bias", readBool).value_or(c.useBias);
  c.useConvBias = optional<bool>(json, "use_conv_bias", readBool).value_or(c.useConvBias);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(c.tieWordEmbeddings);
  c.timeStepLimit =
      optional<std::vector<float>>(json, "time_step_limit", SSMFields::readLimitList).value_or(c.timeStepLimit);
  // Has to follow state_size, which is the fallback: a state_size of 128 with no ssm_state_size
  // gives 128. The checks and the mixer layout use ssmStateSize, not stateSize.
  c.ssmStateSize = optional<std::int64_t>(json, "ssm_state_size", decoding::readInt).value_or(c.stateSize);
  return c;
}

// Bounds that are not listed keep the defaults of SSMTimeStepLimit. An empty list keeps both, a
// single entry sets only the low bound, and entries after the second are ignored.
SSMTimeStepLimit Mamba2Configuration::timeStepLimitPair() const {
  SSMTimeStepLimit limit;
  if (!timeStepLimit.empty()) limit.low = timeStepLimit[0];
  if (timeStepLimit.size() >= 2) limit.high = timeStepLimit[1];
  return limit;
}

void Mamba2Configuration::validate() const {
  const std::string family = "Mamba2Configuration";
  if (vocabSize < 1) SSMFields::refuse(family, "vocab_size must be at least 1 (got " + std::to_string(vocabSize) + ")");
  SSMFields::requirePositive(family, {{"num_heads", numHeads},
                                      {"head_dim", headDim},
                                      {"hidden_size", hiddenSize},
                                      {"ssm_state_size", ssmStateSize},
                                      {"conv_kernel", convKernel},
                                      {"n_groups", nGroups}});
  if (numHiddenLayers < 0) SSMFields::refuse(family, "num_hidden_layers must not be negative");
  // Every group covers a whole number of heads: 24 heads in 2 groups make 12 each. n_groups is
  // known to be positive by now, so the remainder is defined.
  if (numHeads % nGroups != 0)
    SSMFields::refuse(family, "num_heads (" + std::to_string(numHeads) + ") must be a multiple of n_groups (" +
                                  std::to_string(nGroups) + ")");
  const SSMTimeStepLimit limit = timeStepLimitPair();
  // The negated comparison also refuses a NaN bound, which a plain high < low test would let
  // through. Equal bounds pass.
  if (!(limit.low <= limit.high)) SSMFields::refuse(family, "time_step_limit must not end below its start");
  // Tested before anything multiplies these sizes, since signed overflow is undefined in C++.
  // mixerLayout, for one, forms num_heads × head_dim without a check of its own.
  if (productOverflows({numHeads, headDim, hiddenSize, 3}) ||
      productOverflows({nGroups, ssmStateSize, 2, convKernel}) ||
      productOverflows({nGroups, ssmStateSize, 2, hiddenSize}) || productOverflows({vocabSize, hiddenSize}) ||
      productOverflows({numHeads, headDim, ssmStateSize}))
    SSMFields::refuse(family, "layer sizes overflow");
}

// Expects a validated configuration. The single use_bias flag sets the bias of both the input and
// the output projection, while the convolution has its own flag.
Mamba2MixerLayout Mamba2Configuration::mixerLayout() const {
  Mamba2MixerLayout m;
  m.hiddenSize = hiddenSize;
  m.heads = numHeads;
  m.headDim = headDim;
  // The inner width follows from the heads and not from the hidden size: 24 heads of 64 give 1536.
  m.intermediateSize = numHeads * headDim;
  m.groups = nGroups;
  m.stateSize = ssmStateSize;
  m.convKernel = convKernel;
  m.inProjBias = useBias;
  m.outProjBias = useBias;
  m.convBias = useConvBias;
  m.timeStepLimit = timeStepLimitPair();
  m.chunkLength = 256;
  m.gateNorm = Mamba2GateNorm::gateThenNorm;
  m.normEps = layerNormEpsilon;
  return m;
}

Mamba2ResidualBlock::Mamba2ResidualBlock(const Mamba2Configuration& c) {
  setChild("mixer", std::make_shared<Mamba2Mixer>(c.mixerLayout()));
  // This norm has a fixed epsilon. layer_norm_epsilon goes to the mixer layout and the final
  // norm_f instead, so changing that setting leaves this line unaffected.
  setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, 1e-5f));
}

Array Mamba2ResidualBlock::operator()(const Array& h, const std::optional<Array>& mask, LMCommon::MambaCache* cache,
                                      std::optional<std::int64_t> checkpointAfter) const {
  const Array normed = static_cast<const RMSNorm&>(*child("norm"))(h);
  // Only the mixer sees the normalised value; the residual sum uses h as it came in. The mask,
  // cache and checkpoint position pass through unchanged.
  return arrays::add(h, static_cast<const Mamba2Mixer&>(*child("mixer"))(normed, mask, cache, checkpointAfter));
}

Mamba2Model::Mamba2Model(const Mamba2Configuration& configuration) : configuration_(configuration) {
  // Checks the stored copy before the first module is created, so refused settings allocate no
  // weights.
  configuration_.validate();
  const Mamba2Configuration& c = configuration_;
  auto backbone = std::make_shared<arrays::nn::Module>();
  backbone->setChild("embeddings", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Mamba2ResidualBlock>(c));
  backbone->setChildren("layers", std::move(layers));
  backbone->setChild("norm_f", std::make_shared<RMSNorm>(c.hiddenSize, c.layerNormEpsilon));
  setChild("backbone", backbone);
  if (!c.tieWordEmbeddings) setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabSize, false));
}

// Returns null for a missing list, an index past its end or a cache of another type, and callers
// must cope with that. The pointer is borrowed: the list keeps ownership.
LMCommon::MambaCache* mambaCacheAt(LMCommon::LanguageModel::Caches* cache, std::size_t i) {
  if (!cache || i >= cache->size()) return nullptr;
  return dynamic_cast<LMCommon::MambaCache*>((*cache)[i].get());
}

// Running without caches is allowed, so a null list passes, as does one longer than needed. Three
// caches for four layers throw, before any layer has run or changed a cache.
void requireCachePerLayer(const std::string& model, const LMCommon::LanguageModel::Caches* cache, std::size_t layers) {
  if (cache && cache->size() < layers)
    throw std::invalid_argument(model + ": the cache list holds " + std::to_string(cache->size()) + " caches for " +
                                std::to_string(layers) + " layers");
}

Array Mamba2Model::forward(const Array& inputs, Caches* cache, std::optional<std::int64_t> checkpointAfter) const {
  const auto& backbone = *child("backbone");
  const auto& layers = backbone.children("layers");
  requireCachePerLayer("Mamba2Model", cache, layers.size());
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  Array h = applyEmbedding(backbone, "embeddings", tokens);
  std::optional<Array> mask;
  // One mask serves all the layers, so their caches are expected to advance together. Without a
  // list, or when the first cache is of another type, the mask stays empty.
  if (const auto* first = mambaCacheAt(cache, 0)) mask = first->makeMask(h.dim(1));
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = static_cast<const Mamba2ResidualBlock&>(*layers[i])(h, mask, mambaCacheAt(cache, i), checkpointAfter);
  h = static_cast<const RMSNorm&>(*backbone.child("norm_f"))(h);
  if (configuration_.tieWordEmbeddings) return applyEmbeddingAsLinear(backbone, "embeddings", h);
  return applyLinear(*this, "lm_head", h);
}

Array Mamba2Model::callAsFunction(const Array& inputs, Caches* cache) { return forward(inputs, cache, std::nullopt); }

// Differs from the plain form only in that the state may name a checkpoint position, which forward
// passes on to every mixer.
LMCommon::LMOutput Mamba2Model::callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                               const std::optional<LMCommon::LMOutput::State>& state) {
  return LMCommon::LMOutput(forward(input.tokens, cache, speculativeCheckpointIndex(state)));
}

// The generation parameters are ignored: every layer gets a plain MambaCache, one per layer as
// forward requires.
LMCommon::LanguageModel::Caches Mamba2Model::newCache(const LMCommon::GenerateParameters*) {
  Caches caches;
  for (std::int64_t i = 0; i < configuration_.numHiddenLayers; ++i)
    caches.push_back(std::make_shared<LMCommon::MambaCache>());
  return caches;
}

LMCommon::WeightMap transposeConvolutionWeights(LMCommon::WeightMap weights) {
  // A last axis of 1 marks a weight already in the wanted layout, so a second run changes nothing:
  // [1536, 1, 4] becomes [1536, 4, 1] and then stays. A kernel of length 1 looks the same both
  // ways and needs no swap. The key is matched anywhere in the name, whatever the layer prefix.
  for (auto& [key, value] : weights)
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && value.dim(-1) != 1)
      value = arrays::swapaxes(value, 1, 2);
  return weights;
}

// A tied model registers no lm_head, so a head tensor in the checkpoint would have no module to
// load into and is filtered out here.
LMCommon::WeightMap Mamba2Model::sanitize(LMCommon::WeightMap weights) const {
  return transposeConvolutionWeights(
      LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings));
}

// Offers every block, since this model has no attention layers to single out as JambaModel does.
std::vector<std::shared_ptr<arrays::nn::Module>> Mamba2Model::loraLayers() const {
  return child("backbone")->children("layers");
}

}  // namespace LMText
