/*
 * Assembles a vision tower, a connector and a text decoder as named child modules and turns token
 * ids, with or without pixels, into logits. With a picture, prepare goes through inputEmbeddings,
 * which runs the tower, passes its features to connect and lets prepareInputsForMultimodal write
 * them over the placeholder embeddings before the prompt is prefilled in slices. Without one, the
 * ids go straight to the decoder. The child names are the paths that sanitize maps weight keys
 * onto.
 */
#include <LMVision/families/idefics3/Idefics3Model.hpp>

#include <LMVision/FeatureRows.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VLMError.hpp>

#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMVision {

using arrays::Array;

namespace idefics3model {

// Called from the constructor's initialiser list, so a refused configuration throws before a child
// module sizes itself from it.
const Idefics3Configuration& validated(const Idefics3Configuration& configuration) {
  configuration.validate();
  return configuration;
}

LMText::DenseDecoderLayout layoutOf(const Idefics3Configuration::TextConfiguration& c) {
  LMText::DenseDecoderLayout layout;
  layout.hiddenSize = c.hiddenSize;
  layout.hiddenLayers = c.numHiddenLayers();
  layout.intermediateSize = c.intermediateSize;
  layout.attentionHeads = c.numAttentionHeads;
  layout.kvHeads = c.numKeyValueHeads;
  layout.headDimensions = c.headDim();
  layout.vocabularySize = c.vocabSize;
  layout.rmsNormEps = c.rmsNormEps;
  layout.tieWordEmbeddings = c.tieWordEmbeddings();
  // The factory captures plain values and not c, since the layout is handed to the decoder blocks
  // and must not depend on the configuration reference. The head size is a quotient, for example
  // 960 / 15 = 64.
  layout.makeRope = [head = layout.headDimensions, traditional = c.ropeTraditional(), base = c.ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), traditional, base, 1.0f);
  };
  return layout;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace idefics3model

Array pixelShuffle(const Array& x, std::int64_t s) {
  const std::int64_t B = x.dim(0), L = x.dim(1), E = x.dim(2);
  // The truncated root is squared again below to catch a count that is no square: L = 600 gives m
  // = 24, and 576 != 600. Testing s <= 0 first keeps m % s from dividing by zero.
  const auto m = static_cast<std::int64_t>(std::sqrt(static_cast<double>(L)));
  if (s <= 0 || m * m != L || m % s != 0)
    throw VLMError::processing("The pixel shuffle needs a square grid whose side divides by " + std::to_string(s) +
                               ", got " + std::to_string(L) + " features");
  // The first reshape folds u into the last axis, the swap lets q be folded in too, and the second
  // swap restores row order. With L = 576, E = 768, s = 2 the shapes run [B, 24, 12, 1536], [B,
  // 12, 24, 1536], [B, 12, 12, 3072] and at last [B, 144, 3072]. On a 4 × 4 grid, output token 0
  // holds inputs 0, 1, 4, 5.
  Array y = arrays::reshape(x, {B, m, m / s, E * s});
  y = arrays::transpose(y, {0, 2, 1, 3});
  y = arrays::reshape(y, {B, m / s, m / s, E * s * s});
  y = arrays::transpose(y, {0, 2, 1, 3});
  return arrays::reshape(y, {B, L / (s * s), E * s * s});
}

Idefics3LanguageModel::Idefics3LanguageModel(const Idefics3Configuration::TextConfiguration& c)
    : tied_(c.tieWordEmbeddings()) {
  const LMText::DenseDecoderLayout layout = idefics3model::layoutOf(c);
  layout.validate("Idefics3");
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < layout.hiddenLayers; ++i)
    blocks.push_back(std::make_shared<LMText::DenseTransformerBlock>(layout));
  setChildren("layers", std::move(blocks));
  setChild("norm", std::make_shared<LMText::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  // A tied decoder has no lm_head child, so operator() must use the embedding table as the output
  // projection; both go by tied_.
  if (!tied_) setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabSize, false));
}

Array Idefics3LanguageModel::embed(const Array& tokens) const {
  return LMText::applyEmbedding(*this, "embed_tokens", tokens);
}

Array Idefics3LanguageModel::operator()(const std::optional<Array>& tokens, Caches* cache,
                                        const std::optional<Array>& embeddings) const {
  const auto& norm = static_cast<const LMText::RMSNorm&>(*child("norm"));
  // Embeddings win over ids, and tokens is dereferenced only without them, so a caller must give
  // one of the two.
  Array h = embeddings ? arrays::astype(*embeddings, norm.parameter("weight").dtype()) : embed(*tokens);
  h = norm(LMText::runDecoderBlocks<LMText::DenseTransformerBlock>(layers(), h, cache));
  return tied_ ? LMText::applyEmbeddingAsLinear(*this, "embed_tokens", h) : LMText::applyLinear(*this, "lm_head", h);
}

Idefics3::Idefics3(const Idefics3Configuration& configuration)
    : configuration_(idefics3model::validated(configuration)) {
  setChild("vision_model", std::make_shared<SigLIPTransformer>(configuration_.visionConfig.tower()));
  setChild("language_model", std::make_shared<Idefics3LanguageModel>(configuration_.textConfig));
  const std::int64_t s = configuration_.scaleFactor;
  auto projection = std::make_shared<arrays::nn::Module>();
  // The input width must equal the last axis pixelShuffle returns: a tower width of 768 with s = 2
  // gives 768 · 4 = 3072.
  projection->setChild("proj", std::make_shared<arrays::nn::Linear>(configuration_.visionConfig.hiddenSize * s * s,
                                                                    configuration_.textConfig.hiddenSize, false));
  auto connector = std::make_shared<arrays::nn::Module>();
  connector->setChild("modality_projection", std::move(projection));
  setChild("connector", std::move(connector));
}

const Idefics3LanguageModel& Idefics3::languageModel() const {
  return static_cast<const Idefics3LanguageModel&>(*child("language_model"));
}

const SigLIPTransformer& Idefics3::visionModel() const {
  return static_cast<const SigLIPTransformer&>(*child("vision_model"));
}

Array Idefics3::connect(const Array& features) const {
  const auto& projection = *child("connector")->child("modality_projection");
  return LMText::applyLinear(projection, "proj", pixelShuffle(features, configuration_.scaleFactor));
}

Array Idefics3::inputEmbeddings(const Array& tokens, const std::optional<Array>& pixels) const {
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  const Array e = languageModel().embed(ids);
  if (!pixels) return e;
  // Text alone has already returned, so it may have several rows. With pictures,
  // prepareInputsForMultimodal reads row 0 alone and further rows would be lost.
  if (ids.dim(0) != 1)
    throw VLMError::processing("A prompt with pictures must be a single row, got " + std::to_string(ids.dim(0)));
  const auto& v = configuration_.visionConfig;
  const Array& p = *pixels;
  if (p.ndim() != 4 || p.dim(1) != v.imageSize || p.dim(2) != v.imageSize || p.dim(3) != v.numChannels()) {
    std::string shape;
    for (int i = 0; i < p.ndim(); ++i) shape += (i ? ", " : "") + std::to_string(p.dim(i));
    throw VLMError::processing("The pictures must be [N, " + std::to_string(v.imageSize) + ", " +
                               std::to_string(v.imageSize) + ", " + std::to_string(v.numChannels()) + "], got [" +
                               shape + "]");
  }
  // Pixels are cast to the dtype of the patch weight for the tower, and its features to that of
  // the text embeddings, so the two halves may be loaded in different precisions.
  const Array patchWeight = visionModel().child("embeddings")->child("patch_embedding")->parameter("weight");
  const Array features = visionModel()(arrays::astype(p, patchWeight.dtype())).features;
  return prepareInputsForMultimodal(connect(arrays::astype(features, e.dtype())), e, ids);
}

Array Idefics3::prepareInputsForMultimodal(const Array& imageFeatures, const Array& e, const Array& inputIds) const {
  const std::vector<std::int64_t> ids =
      arrays::contiguous(
          arrays::astype(arrays::reshape(arrays::sliceAxis(inputIds, 0, 0, 1), {-1}), arrays::Dtype::Int64))
          .toVector<std::int64_t>();
  const auto L = static_cast<std::int64_t>(ids.size());
  std::vector<std::int64_t> placeholders;
  for (std::int64_t i = 0; i < L; ++i)
    if (ids[static_cast<std::size_t>(i)] == configuration_.imageTokenIndex) placeholders.push_back(i);
  const std::int64_t images = imageFeatures.dim(0), A = imageFeatures.dim(1), T = e.dim(-1);
  // Integer division counts whole runs: 300 placeholders with A = 144 give 2 runs and leave 12
  // over. Placeholders are taken in order of position, so other tokens may stand between runs. A =
  // 0 counts as no run, which avoids dividing by it.
  const std::int64_t runs = A > 0 ? static_cast<std::int64_t>(placeholders.size()) / A : 0;
  if (runs != images)
    throw VLMError::processing("The prompt holds " + std::to_string(runs) + " complete runs of " + std::to_string(A) +
                               " image placeholders for " + std::to_string(images) + " pictures");

  // Row j of the result is gathered from the prompt rows followed by the
  // features: placeholder j of run i takes feature row L + i · A + j.
  placeholders.resize(static_cast<std::size_t>(runs * A));
  // For L = 400 and A = 144, placeholder 5 of run 1 takes row 400 + 144 + 5 = 549.
  return arrays::reshape(
      placeFeatureRows(arrays::reshape(arrays::sliceAxis(e, 0, 0, 1), {L, T}),
                       arrays::astype(arrays::reshape(imageFeatures, {-1, T}), e.dtype()), placeholders),
      {1, L, T});
}

LMCommon::PrepareResult Idefics3::prepare(const LMCommon::LMInput& input, Caches& cache,
                                          std::optional<LMCommon::LMOutput::State>,
                                          const LMCommon::PrefillParameters& prefill) {
  const Array tokens = input.text.tokens.ndim() == 1 ? arrays::expandDims(input.text.tokens, 0) : input.text.tokens;
  std::optional<Array> embeddings;
  // The whole prompt is embedded before prefilling starts, so a chunk border may fall inside a
  // placeholder run.
  if (input.image) embeddings = inputEmbeddings(tokens, input.image->pixels);
  const std::int64_t n = embeddings ? embeddings->dim(1) : tokens.dim(1);
  Caches* caches = cache.empty() ? nullptr : &cache;
  const Idefics3LanguageModel& language = languageModel();
  auto run = [&](std::int64_t from, std::int64_t to) {
    if (embeddings) return language(std::nullopt, caches, arrays::sliceAxis(*embeddings, 1, from, to));
    return language(arrays::sliceAxis(tokens, 1, from, to), caches);
  };
  Array logits = chunkedPrefill(n, cache, prefill, run);
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

Array Idefics3::callAsFunction(const Array& inputs, Caches* cache) {
  const Array ids = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return languageModel()(ids, cache);
}

LMCommon::WeightMap Idefics3::sanitize(LMCommon::WeightMap weights) const {
  using idefics3model::startsWith;
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.textConfig.tieWordEmbeddings());
  LMCommon::WeightMap renamed;
  for (auto& [original, value] : weights) {
    std::string key = original;
    // For example, model.text_model.norm.weight becomes language_model.norm.weight, and
    // lm_head.weight becomes language_model.lm_head.weight. The text_model. test is a separate
    // step after the model. prefix is cut, so it also catches keys that had both.
    if (startsWith(key, "model."))
      key = key.substr(6);
    else if (startsWith(key, "lm_head."))
      key = "language_model." + key;
    if (startsWith(key, "text_model.")) key = "language_model." + key.substr(11);
    if (key.find("self_attn.rotary_emb.inv_freq") != std::string::npos) continue;
    // If two original keys end up with the same name, the one visited later replaces the earlier.
    renamed.insert_or_assign(std::move(key), std::move(value));
  }
  return renamed;
}

// One entry for each decoder layer, all with the same head count; the tower's layers are not
// counted.
std::vector<std::int64_t> Idefics3::kvHeads() const {
  return std::vector<std::int64_t>(static_cast<std::size_t>(configuration_.textConfig.numHiddenLayers()),
                                   configuration_.textConfig.numKeyValueHeads);
}

std::vector<std::shared_ptr<arrays::nn::Module>> Idefics3::loraLayers() const { return languageModel().layers(); }

}  // namespace LMVision
