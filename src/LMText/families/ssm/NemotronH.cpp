/*
 * Builds and runs a residual language model whose blocks each hold one of four mixers: Mamba2,
 * attention, a plain MLP or a routed mixture of experts. The configured block types decide what
 * the constructor creates, which caches newCache makes and how forward hands them out, so all
 * three must follow the same order. Only Mamba2 and attention blocks own a cache; the list skips
 * the others. forward embeds the tokens, builds one mask per kind, runs the blocks, then applies
 * the final norm and the head. sanitize brings loaded weights to the names and shapes these
 * modules use.
 */
#include <LMText/families/ssm/NemotronH.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/families/ssm/HybridAttention.hpp>
#include <LMText/families/ssm/Mamba2.hpp>
#include <LMText/families/ssm/Mamba2Mixer.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchLinear.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/InitialValues.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;
using arrays::nn::Module;

namespace {

// Negative inputs give 0 and the rest their square: −2 becomes 0, 3 becomes 9. The zero takes the
// dtype of x so that the comparison does not change the type.
Array squaredRelu(const Array& x) {
  const Array a = arrays::maximum(x, Array::scalar(0.0, x.dtype()));
  return arrays::multiply(a, a);
}

std::shared_ptr<Module> nemotronMixer(const NemotronHConfiguration& c) {
  Mamba2MixerLayout m;
  m.hiddenSize = c.hiddenSize;
  m.heads = c.mambaNumHeads;
  m.headDim = c.mambaHeadDim;
  m.intermediateSize = m.heads * m.headDim;
  m.groups = c.nGroups;
  m.stateSize = c.ssmStateSize;
  m.convKernel = c.convKernel;
  m.inProjBias = c.mambaProjBias;
  m.outProjBias = c.mambaProjBias;
  m.convBias = c.useConvBias;
  m.timeStepLimit = c.timeStepLimit();
  m.chunkLength = 256;
  m.gateNorm = Mamba2GateNorm::gateThenNorm;
  m.normEps = c.layerNormEpsilon;
  // The norm uses the same group count as the state space: 8 heads of 16 with 4 groups give 128
  // channels normalised 32 at a time. Since the mixer requires heads to be a multiple of the
  // groups, this division is exact too.
  m.normGroups = c.nGroups;
  // useCacheLengths keeps its default of false, so the mixer ignores per-row lengths in the cache
  // and padding reaches it through the mask alone.
  return std::make_shared<Mamba2Mixer>(m);
}

std::shared_ptr<Module> nemotronAttention(const NemotronHConfiguration& c) {
  HybridAttentionLayout a;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.numAttentionHeads;
  a.kvHeads = c.numKeyValueHeads;
  a.headDim = c.attentionHeadDim();
  a.bias = c.attentionBias;
  // The usual 1 / √headDim attention scale, e.g. 0.125 for a head dimension of 64.
  a.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(a.headDim)));
  return std::make_shared<HybridAttention>(a);
}

}  // namespace

NemotronHMLP::NemotronHMLP(std::int64_t hiddenSize, std::int64_t width, bool bias) {
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, width, bias));
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(width, hiddenSize, bias));
}

Array NemotronHMLP::operator()(const Array& x) const {
  return applyLinear(*this, "down_proj", squaredRelu(applyLinear(*this, "up_proj", x)));
}

// fc1 widens and fc2 narrows, the roles of up_proj and down_proj in NemotronHMLP. sanitize renames
// the expert weights to these child names, so the two places must change together.
NemotronHSwitchMLP::NemotronHSwitchMLP(std::int64_t hiddenSize, std::int64_t width, std::int64_t experts) {
  setChild("fc1", std::make_shared<LMCommon::SwitchLinear>(hiddenSize, width, experts, false));
  setChild("fc2", std::make_shared<LMCommon::SwitchLinear>(width, hiddenSize, experts, false));
}

Array NemotronHSwitchMLP::operator()(const Array& input, const Array& indices) const {
  // Two unit axes turn [b, l, H] into [b, l, 1, 1, H], leaving room for the chosen experts of each
  // token and a one-row matrix to multiply.
  Array x = arrays::expandDims(input, {-2, -3});
  Array idx = indices;
  std::optional<Array> inverse;
  // Many assignments run on rows ordered by expert.
  const bool sorted = indices.size() > LMCommon::switchSortThreshold;
  if (sorted) {
    auto [rows, sortedIdx, inv] = LMCommon::gatherSort(x, indices);
    x = std::move(rows);
    idx = std::move(sortedIdx);
    inverse = std::move(inv);
  }
  const auto& fc1 = static_cast<const LMCommon::SwitchLinear&>(*child("fc1"));
  const auto& fc2 = static_cast<const LMCommon::SwitchLinear&>(*child("fc2"));
  // Both layers must get the same reordered indices and the same flag, because the rows stay in
  // expert order until they are unsorted.
  Array y = fc2(squaredRelu(fc1(x, idx, sorted)), idx, sorted);
  // Restores token order and the leading shape of indices, so results line up again with the
  // scores from route.
  if (inverse) y = LMCommon::scatterUnsort(y, *inverse, indices.shape());
  // Drops the one-row axis, leaving [b, l, k, H] with one output per chosen expert.
  return arrays::squeeze(y, -2);
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& c) : shared_(c.hasSharedExperts()) {
  routing_.scores = LMCommon::RouterScores::sigmoid;
  routing_.experts = c.nRoutedExperts;
  routing_.topK = c.numExpertsPerTok;
  routing_.groups = c.nGroup;
  routing_.keptGroups = c.topkGroup;
  routing_.weights = LMCommon::RouterWeightSource::scores;
  routing_.renormalize = c.normTopkProb;
  routing_.epsilon = 1e-20f;
  routing_.scale = c.routedScalingFactor;
  auto gate = std::make_shared<Module>();
  gate->setParameter("weight", arrays::nn::initialZeros({c.nRoutedExperts, c.hiddenSize}));
  gate->setParameter("e_score_correction_bias", arrays::nn::initialZeros({c.nRoutedExperts}));
  setChild("gate", gate);
  setChild("switch_mlp", std::make_shared<NemotronHSwitchMLP>(c.hiddenSize, c.moeIntermediateSize, c.nRoutedExperts));
  if (shared_)
    setChild("shared_experts",
             std::make_shared<NemotronHMLP>(c.hiddenSize, c.moeSharedExpertIntermediateSize, c.mlpBias));
}

// Scores every expert for each token, [b, l, H] times [H, experts], and lets routeGroupLimited
// choose under routing_. The correction bias is passed beside the logits instead of being added
// here.
std::pair<Array, Array> NemotronHMoE::route(const Array& x) const {
  const Module& gate = *child("gate");
  const Array logits = arrays::matmul(x, arrays::transpose(gate.parameter("weight")));
  return LMCommon::routeGroupLimited(logits, gate.parameter("e_score_correction_bias"), routing_);
}

Array NemotronHMoE::operator()(const Array& x) const {
  const auto [indices, scores] = route(x);
  const Array y = static_cast<const NemotronHSwitchMLP&>(*child("switch_mlp"))(x, indices);
  // The weighted sum folds the expert axis away. The cast returns to the experts' dtype in case
  // the scores have a wider one, which would otherwise spread into the residual stream.
  Array out = arrays::astype(LMCommon::weightedExpertSum(y, scores), y.dtype());
  if (shared_) out = arrays::add(out, static_cast<const NemotronHMLP&>(*child("shared_experts"))(x));
  return out;
}

// type_ records which mixer was built, and the call casts on it without a check. A new block type
// needs a case in both switches, and if it keeps a cache also in forward and newCache.
NemotronHBlock::NemotronHBlock(const NemotronHConfiguration& c, NemotronHBlockType type) : type_(type) {
  setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.layerNormEpsilon));
  switch (type) {
    case NemotronHBlockType::mamba: setChild("mixer", nemotronMixer(c)); break;
    case NemotronHBlockType::attention: setChild("mixer", nemotronAttention(c)); break;
    case NemotronHBlockType::mlp:
      setChild("mixer", std::make_shared<NemotronHMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias));
      break;
    case NemotronHBlockType::moe: setChild("mixer", std::make_shared<NemotronHMoE>(c)); break;
  }
}

Array NemotronHBlock::operator()(const Array& h, const LMCommon::AttentionMaskMode& mask,
                                 const std::optional<Array>& ssmMask, LMCommon::KVCache* cache,
                                 std::optional<std::int64_t> checkpointAfter) const {
  const Array normed = static_cast<const RMSNorm&>(*child("norm"))(h);
  const Module& mixer = *child("mixer");
  Array out;
  switch (type_) {
    case NemotronHBlockType::mamba:
      // With no cache, or one of another kind, the cast gives null and the mixer starts from a
      // zero history and stores nothing.
      out = static_cast<const Mamba2Mixer&>(mixer)(normed, ssmMask, dynamic_cast<LMCommon::MambaCache*>(cache),
                                                   checkpointAfter);
      break;
    case NemotronHBlockType::attention: out = static_cast<const HybridAttention&>(mixer)(normed, mask, cache); break;
    case NemotronHBlockType::mlp: out = static_cast<const NemotronHMLP&>(mixer)(normed); break;
    case NemotronHBlockType::moe: out = static_cast<const NemotronHMoE&>(mixer)(normed); break;
  }
  // Only the mixer sees the normalised input; h is added back as it came in.
  return arrays::add(h, out);
}

NemotronHModel::NemotronHModel(const NemotronHConfiguration& configuration) : configuration_(configuration) {
  const NemotronHConfiguration& c = configuration_;
  kvHeads_ = c.kvHeads();
  c.validate();
  auto backbone = std::make_shared<Module>();
  backbone->setChild("embeddings", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<Module>> layers;
  for (NemotronHBlockType type : c.blockTypes()) layers.push_back(std::make_shared<NemotronHBlock>(c, type));
  backbone->setChildren("layers", std::move(layers));
  backbone->setChild("norm_f", std::make_shared<RMSNorm>(c.hiddenSize, c.layerNormEpsilon));
  setChild("backbone", backbone);
  // These indices point into the cache list, not the layer list: for mlp, mamba, attention they
  // are 0 for Mamba2 and 1 for attention.
  firstAttentionCacheIndex_ = c.firstAttentionCacheIndex();
  firstMambaCacheIndex_ = c.firstMambaCacheIndex();
  if (!c.tieWordEmbeddings) setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabSize, false));
}

Array NemotronHModel::forward(const Array& inputs, Caches* cache, std::optional<std::int64_t> checkpointAfter) const {
  const auto& backbone = *child("backbone");
  const auto& layers = backbone.children("layers");
  // Has to come before the first cacheAt, which indexes the list without a bounds check.
  requireCachePerLayer("NemotronHModel", cache, kvHeads_.size());
  // A flat token list is treated as a batch of one, and the result keeps that batch axis.
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  Array h = applyEmbedding(backbone, "embeddings", tokens);
  auto cacheAt = [&](std::size_t j) -> LMCommon::KVCache* { return cache ? (*cache)[j].get() : nullptr; };
  // One attention mask and one state-space mask for every layer, made
  // against the first cache of each kind.
  LMCommon::AttentionMaskMode mask = LMCommon::AttentionMaskMode::none();
  // Both masks are made before the loop because the blocks advance their caches as they run.
  // Sharing one mask assumes that all caches of a kind stand at the same position.
  if (firstAttentionCacheIndex_)
    mask = LMCommon::createAttentionMask(h, cacheAt(*firstAttentionCacheIndex_), std::nullopt, false);
  std::optional<Array> ssmMask;
  // Without a MambaCache there is no state-space mask, and the Mamba2 blocks treat every position
  // as real.
  if (firstMambaCacheIndex_)
    if (const auto* first = mambaCacheAt(cache, *firstMambaCacheIndex_)) ssmMask = first->makeMask(h.dim(1));
  std::size_t j = 0;
  for (const auto& layer : layers) {
    const auto& block = static_cast<const NemotronHBlock&>(*layer);
    // j moves only past blocks that own a cache. For mamba, mlp, attention, moe, mamba the cached
    // blocks get entries 0, 1 and 2, the order in which newCache pushes them.
    const bool holdsCache =
        block.blockType() == NemotronHBlockType::mamba || block.blockType() == NemotronHBlockType::attention;
    h = block(h, mask, ssmMask, holdsCache ? cacheAt(j) : nullptr, checkpointAfter);
    if (holdsCache) ++j;
  }
  h = static_cast<const RMSNorm&>(*backbone.child("norm_f"))(h);
  if (configuration_.tieWordEmbeddings) return applyEmbeddingAsLinear(backbone, "embeddings", h);
  return applyLinear(*this, "lm_head", h);
}

Array NemotronHModel::callAsFunction(const Array& inputs, Caches* cache) {
  return forward(inputs, cache, std::nullopt);
}

LMCommon::LMOutput NemotronHModel::callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                                  const std::optional<LMCommon::LMOutput::State>& state) {
  // Only Mamba2 blocks act on the checkpoint index; the block call does not pass it to the other
  // mixers.
  return LMCommon::LMOutput(forward(input.tokens, cache, speculativeCheckpointIndex(state)));
}

LMCommon::LanguageModel::Caches NemotronHModel::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  // MLP and expert blocks add no entry, so the list can be shorter than the layers. The generation
  // parameters affect the attention caches alone.
  for (NemotronHBlockType type : configuration_.blockTypes()) {
    if (type == NemotronHBlockType::mamba) caches.push_back(std::make_shared<LMCommon::MambaCache>());
    if (type == NemotronHBlockType::attention) caches.push_back(LMCommon::makeAttentionKVCache(parameters));
  }
  return caches;
}

LMCommon::WeightMap NemotronHModel::sanitize(LMCommon::WeightMap weights) const {
  const NemotronHConfiguration& c = configuration_;
  weights = transposeConvolutionWeights(LMCommon::filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings));
  // Gathers the separate per-expert matrices under each mixer into the stacked fc1 and fc2 weights
  // of switch_mlp, the form SwitchLinear indexes by expert.
  return stackExpertWeights(std::move(weights), c.numHiddenLayers, c.nRoutedExperts, "mixer",
                            {{"down_proj", "fc2"}, {"up_proj", "fc1"}}, "switch_mlp", "backbone.layers.");
}

std::vector<std::shared_ptr<Module>> NemotronHModel::loraLayers() const {
  return child("backbone")->children("layers");
}

}  // namespace LMText
