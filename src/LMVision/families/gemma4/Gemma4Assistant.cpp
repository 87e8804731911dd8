/*
 * Drafts a few tokens ahead of a Gemma 4 target by running a small decoder over the target's keys
 * and values. The registration parses a configuration and builds the model, whose constructor
 * validates it before making a layer. draftBlock() then loops: it embeds the last token with the
 * target's table, joins it to the running hidden state, calls forward(), and feeds the sampled
 * token and returned state into the next round. Nothing is remembered between calls, so the caller
 * supplies the shared pairs and the last hidden state each time.
 */
#include <LMVision/families/gemma4/Gemma4Assistant.hpp>

#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/gemma4/Gemma4Configuration.hpp>
#include <LMVision/families/gemma4/Gemma4Model.hpp>
#include <LMVision/families/gemma4/Gemma4Unified.hpp>
#include <LMVision/registry/VLMDrafterRegistrations.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/gemma/Gemma4DecoderLayer.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <arrays/Arrays.hpp>
#include <jsontext/Parse.hpp>

#include <cmath>
#include <typeinfo>

namespace LMVision {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// These strings are both values of layer_types and keys into the shared key and value map, so they
// must match the names under which the target reports its pairs.
const char* const fullKind = "full_attention";
const char* const slidingKind = "sliding_attention";

[[noreturn]] void refuseAssistant(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma4AssistantConfiguration: " + message);
}

// Returns its argument so that the check can run inside the member initialiser list, ahead of
// everything that is sized by the configuration.
const Gemma4AssistantConfiguration& assistantValidated(const Gemma4AssistantConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

// The target's text model, when the target is a Gemma 4 model of either kind.
LMText::Gemma4TextModel* assistantBackbone(LMCommon::LanguageModel& target) {
  // The pointer refers into the target and owns nothing; nullptr makes draftBlock() refuse the
  // target.
  if (auto* gemma4 = dynamic_cast<Gemma4*>(&target)) return &gemma4->languageModel();
  if (auto* unified = dynamic_cast<Gemma4Unified*>(&target)) return &unified->languageModel();
  return nullptr;
}

}  // namespace

// Ranges are not judged here; validate() does that when the draft model is constructed.
Gemma4AssistantConfiguration Gemma4AssistantConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Gemma4AssistantConfiguration c;
  c.textConfiguration =
      decodeGemma4TextConfiguration(decoding::requireMember(json, "text_config", {}), {"text_config"});
  // A key that is not found leaves the field at its default. The path handed to the reader lets an
  // error name the key.
  auto readInto = [&](const char* key, auto& field, auto read) {
    if (const PlainValue* value = decoding::optionalMember(json, key)) field = read(*value, decoding::Path{key});
  };
  readInto("backbone_hidden_size", c.backboneHiddenSize, decoding::readInt);
  readInto("model_type", c.modelType, decoding::readString);
  readInto("tie_word_embeddings", c.tieWordEmbeddings, readBool);
  readInto("use_ordered_embeddings", c.useOrderedEmbeddings, readBool);
  readInto("num_centroids", c.numCentroids, decoding::readInt);
  readInto("centroid_intermediate_top_k", c.centroidIntermediateTopK, decoding::readInt);
  readInto("block_size", c.blockSize, decoding::readInt);
  readInto("target_layer_ids", c.targetLayerIds, readIntegerList);
  return c;
}

void Gemma4AssistantConfiguration::validate() const {
  const auto& t = textConfiguration;
  t.validate();
  // forward() has a rule for these two kinds alone: sliding keys are cut to the window, full ones
  // are handed on whole.
  for (const std::string& type : t.resolvedLayerTypes())
    if (type != fullKind && type != slidingKind)
      refuseAssistant("layer_types may hold only \"full_attention\" and \"sliding_attention\", got \"" + type + "\"");
  if (t.hiddenSizePerLayerInput >= 1)
    refuseAssistant("the drafter has no per-layer inputs, but hidden_size_per_layer_input is " +
                    std::to_string(t.hiddenSizePerLayerInput));
  // The upper bound holds 2 · backboneHiddenSize, the input width of pre_projection, to at most
  // 2^25.
  if (backboneHiddenSize < 1 || backboneHiddenSize > (std::int64_t{1} << 24))
    refuseAssistant("backbone_hidden_size must lie between 1 and 2^24, got " + std::to_string(backboneHiddenSize));
  // The centroid settings matter to the masked head alone, so without it they are left unchecked.
  if (!useOrderedEmbeddings) return;
  // Testing for a count below 1 first keeps 0 out of the modulo. The exact division lets
  // token_ordering be reshaped to one equal row per centroid: 8000 tokens over 2000 centroids give
  // 4 each, while 8001 would leave one over.
  if (numCentroids < 1 || t.vocabSize % numCentroids != 0)
    refuseAssistant("num_centroids " + std::to_string(numCentroids) + " must divide the vocabulary of " +
                    std::to_string(t.vocabSize));
  // A top-k above the centroid count would make the partition index, centroids - K, negative in
  // the embedder.
  if (centroidIntermediateTopK < 1 || centroidIntermediateTopK > numCentroids)
    refuseAssistant("centroid_intermediate_top_k must lie between 1 and num_centroids, got " +
                    std::to_string(centroidIntermediateTopK));
}

// The inner max keeps a centroid count of 0 from dividing by zero, and the outer one holds
// perCentroid_ at 1 or more.
Gemma4AssistantMaskedEmbedder::Gemma4AssistantMaskedEmbedder(const Gemma4AssistantConfiguration& c)
    : vocabulary_(c.textConfiguration.vocabSize),
      centroids_(c.numCentroids),
      topK_(c.centroidIntermediateTopK),
      perCentroid_(std::max<std::int64_t>(vocabulary_ / std::max<std::int64_t>(centroids_, 1), 1)) {
  setChild("centroids", std::make_shared<arrays::nn::Linear>(c.textConfiguration.hiddenSize, centroids_, false));
  setParameter("token_ordering", arrays::zeros({vocabulary_}, arrays::Dtype::Int32));
}

Array Gemma4AssistantMaskedEmbedder::operator()(const Array& h, const arrays::nn::Module& embedding) const {
  const std::int64_t B = h.dim(0), T = h.dim(1), H = h.dim(2), K = topK_, C = perCentroid_;
  // One score per centroid and position. The partition at index centroids - K then moves the K
  // largest to the end: with 8 centroids and K = 2 the index is 6, and the slice takes places 6
  // and 7.
  const Array scores = applyVisionLinear(*this, "centroids", h);
  // The K best centroids in no particular order.
  const Array top = arrays::sliceAxis(arrays::argpartition(scores, static_cast<int>(centroids_ - K), -1), 2,
                                      centroids_ - K, centroids_);
  // Row i holds the C token ids of centroid i, so taking the chosen rows yields K · C candidates a
  // position: 2 centroids of 4 tokens make 8.
  const Array table = arrays::reshape(parameter("token_ordering"), {centroids_, C});
  const Array candidates = arrays::reshape(arrays::take(table, arrays::reshape(top, {-1}), 0), {B, T, K * C});
  const Array rows =
      arrays::reshape(applyVisionEmbedding(embedding, arrays::reshape(candidates, {-1})), {B, T, K * C, H});
  // h as [B, T, 1, H] times the rows turned to [B, T, H, K · C] gives one dot product per
  // candidate, so the rest of the vocabulary is not scored at all.
  const Array s = arrays::squeeze(
      arrays::matmul(arrays::expandDims(h, 2), arrays::transpose(arrays::astype(rows, h.dtype()), {0, 1, 3, 2})), 2);
  // The minimum runs over the whole batch and all positions, so a single fill serves everywhere:
  // scores from -2.5 to 3 give -3.5. It is a finite value, not minus infinity, so other tokens
  // rank last but are not ruled out for a sampler.
  const Array fill = arrays::subtract(arrays::min(s), Array::scalar(1, s.dtype()));
  const Array out = arrays::full({B, T, vocabulary_}, fill, h.dtype());
  // Writes each score at its token id, which brings the logits into vocabulary order; the
  // arbitrary order left by the partition therefore does not show.
  return arrays::putAlongAxis(out, arrays::astype(candidates, arrays::Dtype::Int32), arrays::astype(s, h.dtype()), -1);
}

// configuration_ is declared before layerTypes_ and so is initialised first; the check has passed
// by the time the kinds are resolved.
Gemma4AssistantDraftModel::Gemma4AssistantDraftModel(const Gemma4AssistantConfiguration& configuration)
    : configuration_(assistantValidated(configuration)),
      layerTypes_(configuration_.textConfiguration.resolvedLayerTypes()) {
  const auto& t = configuration_.textConfiguration;
  const std::int64_t H = t.hiddenSize, Hb = configuration_.backboneHiddenSize;
  auto inner = std::make_shared<arrays::nn::Module>();
  inner->setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(t.vocabSize, H));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < t.numHiddenLayers; ++i)
    layers.push_back(std::make_shared<LMText::Gemma4DecoderLayer>(t, layerTypes_, i, true));
  inner->setChildren("layers", std::move(layers));
  inner->setChild("norm", std::make_shared<LMText::RMSNorm>(H, t.rmsNormEps));
  setChild("model", std::move(inner));
  // The input is a target embedding beside a hidden state, each Hb wide: 3072 for Hb = 1536.
  // post_projection goes back to Hb so that its output can be the hidden state of the next round.
  setChild("pre_projection", std::make_shared<arrays::nn::Linear>(2 * Hb, H, false));
  setChild("post_projection", std::make_shared<arrays::nn::Linear>(H, Hb, false));
  if (!configuration_.tieWordEmbeddings)
    setChild("lm_head", std::make_shared<arrays::nn::Linear>(H, t.vocabSize, false));
  if (configuration_.useOrderedEmbeddings)
    setChild("masked_embedding", std::make_shared<Gemma4AssistantMaskedEmbedder>(configuration_));
}

std::pair<Array, Array> Gemma4AssistantDraftModel::forward(const Array& x, const LMCommon::SharedKV& sharedKV,
                                                           std::int64_t positionOffset) const {
  const auto& t = configuration_.textConfiguration;
  Array h = applyVisionLinear(*this, "pre_projection", x);
  const auto& inner = *child("model");
  const auto& layers = inner.children("layers");
  const LMCommon::RoPEOffset offset = LMCommon::RoPEOffset::scalar(positionOffset);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string& kind = layerTypes_[i];
    // Layers of one kind read the same pair, so the map needs an entry per kind, not per layer.
    const auto found = sharedKV.find(kind);
    if (found == sharedKV.end())
      throw LMCommon::MTPDrafterTargetError("Gemma4 drafter: missing sharedKV for layer_type " + kind);
    Array keys = found->second.first, values = found->second.second;
    // Every draft query sees every shared key of its kind; sliding keys
    // beyond the drafter's window are cut to the last window's keys.
    if (kind == slidingKind && t.slidingWindow > 0) {
      // The sequence axis is second from the end. With S = 700 and a window of 512, positions 188
      // to 700 remain. Values are cut by the length of the keys, so both must be equally long to
      // stay paired.
      const int axis = static_cast<int>(keys.ndim()) - 2;
      const std::int64_t S = keys.dim(axis);
      if (S > t.slidingWindow) {
        keys = arrays::sliceAxis(keys, axis, S - t.slidingWindow, S);
        values = arrays::sliceAxis(values, static_cast<int>(values.ndim()) - 2, S - t.slidingWindow, S);
      }
    }
    const LMCommon::Gemma4SharedKVState shared = LMCommon::Gemma4SharedKVState::regular(keys, values);
    // No mask is passed, so the cut above is the only limit forward() sets on what a sliding layer
    // sees.
    h = static_cast<const LMText::Gemma4DecoderLayer&>(*layers[i])(h, LMCommon::AttentionMaskMode::none(), nullptr,
                                                                   std::nullopt, &shared, offset)
            .output;
  }
  // Both outputs start from the normed state: next is projected to the target's width, while the
  // logits are computed at the drafter's own.
  const Array n = static_cast<const LMText::RMSNorm&>(*inner.child("norm"))(h);
  const Array next = applyVisionLinear(*this, "post_projection", n);
  Array logits;
  // The masked head comes first: with ordered embeddings on, tieWordEmbeddings has no say in how
  // logits are computed.
  if (configuration_.useOrderedEmbeddings)
    logits =
        static_cast<const Gemma4AssistantMaskedEmbedder&>(*child("masked_embedding"))(n, *inner.child("embed_tokens"));
  else if (configuration_.tieWordEmbeddings)
    logits = LMText::applyEmbeddingAsLinear(inner, "embed_tokens", n);
  else
    logits = applyVisionLinear(*this, "lm_head", n);
  return {next, logits};
}

Array Gemma4AssistantDraftModel::draftBlock(LMCommon::LanguageModel& target, const Array& lastToken,
                                            const Array& lastHidden, const LMCommon::SharedKV& sharedKV,
                                            const std::optional<Array>&, std::int64_t queryOffset,
                                            std::int64_t blockSize, const LMCommon::LogitSampler& sampler) {
  LMText::Gemma4TextModel* backbone = assistantBackbone(target);
  if (!backbone)
    throw LMCommon::MTPDrafterTargetError("Gemma4AssistantDraftModel.draftBlock: target is not a Gemma 4 VLM (got " +
                                          target.typeName() + ")");
  // A flat [B] of tokens becomes [B, 1], the one-position shape that each round keeps.
  const Array seed = lastToken.ndim() == 1 ? arrays::reshape(lastToken, {-1, 1}) : lastToken;
  // Below 2 the loop would not run and there would be nothing to concatenate, so an empty [B, 0]
  // is returned.
  if (blockSize < 2) return arrays::zeros({seed.dim(0), 0}, seed.dtype());
  // This is the target's table, not the drafter's embed_tokens, as pre_projection takes vectors of
  // the target's width. backboneHiddenSize therefore has to equal the target's hiddenSize.
  const auto& table = *backbone->inner().child("embed_tokens");
  // The looked-up rows are multiplied by the root of the target's width, about 39.2 for 1536.
  const float scale = std::sqrt(static_cast<float>(backbone->configuration().hiddenSize));
  Array ids = seed, hidden = lastHidden;
  std::vector<Array> proposals;
  // Counting starts at 1 because the block includes the token already known: a blockSize of 4 runs
  // 3 rounds.
  for (std::int64_t step = 1; step < blockSize; ++step) {
    const Array e = arrays::multiply(arrays::astype(applyVisionEmbedding(table, ids), hidden.dtype()),
                                     Array::scalar(scale, hidden.dtype()));
    // The shared pairs and queryOffset stay the same in every round. Drafted tokens add no keys,
    // so they reach later rounds only through ids and hidden.
    auto [next, logits] = forward(arrays::concatenate({e, hidden}, -1), sharedKV, queryOffset);
    Array token =
        sampler.sample(arrays::sliceAxis(logits, 1, logits.dim(1) - 1, logits.dim(1)).reshape({logits.dim(0), -1}));
    // The sampler may return [B]; the next embedding lookup and the final concatenation along axis
    // 1 both need [B, 1].
    if (token.ndim() == 1) token = arrays::reshape(token, {-1, 1});
    token = arrays::astype(token, seed.dtype());
    // Evaluates the token in each round, so that pending work does not pile up until the proposals
    // are joined.
    arrays::eval(token);
    proposals.push_back(token);
    ids = token;
    hidden = next;
  }
  return arrays::concatenate(proposals, 1);
}

LMCommon::WeightMap Gemma4AssistantDraftModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  // The cast matches the Int32 parameter the embedder declares, whose entries serve as row numbers
  // of the embedding table. Weights without this entry pass through.
  if (auto it = weights.find("masked_embedding.token_ordering"); it != weights.end())
    it->second = arrays::astype(it->second, arrays::Dtype::Int32);
  return weights;
}

std::vector<DrafterRow> Gemma4AssistantRegistration::rows() {
  std::vector<DrafterRow> rows;
  // Both type names build the same class in the same way.
  for (const char* type : {"gemma4_assistant", "gemma4_unified_assistant"})
    rows.emplace_back(type, [](const std::string& bytes) {
      // Drafter folders are written by converters in plain JSON.
      const PlainValue json = jsontext::parseOrderedOrDiscarded(bytes);
      // The parser reports bad JSON through a discarded value, so this test has to come before
      // decode(). Errors in fields and ranges arise afterwards, from decode() and the model's
      // constructor.
      if (json.is_discarded()) throw LMCommon::DecodingError::dataCorrupted({}, "config.json is not valid JSON");
      return std::shared_ptr<LMCommon::MTPDrafterModel>(
          std::make_shared<Gemma4AssistantDraftModel>(Gemma4AssistantConfiguration::decode(json)));
    });
  return rows;
}

}  // namespace LMVision
