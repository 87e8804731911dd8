/*
 * Joins the vision parts to the text model and maps checkpoint weight names onto the module tree
 * built here. For a prompt with pictures, pixels pass through tower, adapter, projection and norm,
 * and the resulting rows replace placeholder embeddings. The merged embeddings are then fed to the
 * language model in slices that fill the caches, and later calls pass token ids straight to the
 * same language model with those caches.
 */
#include <LMVision/families/museglimmer/MuseGlimmerModel.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision {

using arrays::Array;

namespace {

// Checks the whole configuration in the initialiser list, before any child module takes its sizes
// from it.
const MuseGlimmerConfiguration& validatedMuseGlimmer(const MuseGlimmerConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

bool museStartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

LMCommon::ReasoningConfig museGlimmerReasoningConfig() {
  LMCommon::ReasoningConfig config;
  config.startDelimiter = "to=self<|message|>";
  config.endDelimiter = "<|eom|>";
  config.promptStrategy = LMCommon::ReasoningPromptStrategy::none();
  config.isSpecialToken = true;
  return config;
}

MuseGlimmer::MuseGlimmer(const MuseGlimmerConfiguration& configuration)
    : configuration_(validatedMuseGlimmer(configuration)) {
  const auto& c = configuration_;
  setChild("language_model", std::make_shared<MuseGlimmerLanguageModel>(c.textConfiguration));
  setChild("vision_tower", std::make_shared<MuseGlimmerVision::VisionModel>(c.visionConfiguration));
  setChild("vision_adapter",
           std::make_shared<MuseGlimmerVision::VisionAdapter>(c.outHiddenSize, c.projectorHiddenSize));
  setChild("vision_projection",
           std::make_shared<arrays::nn::Linear>(c.projectorHiddenSize, c.textConfiguration.hiddenSize, false));
}

const MuseGlimmerLanguageModel& MuseGlimmer::languageModel() const {
  return static_cast<const MuseGlimmerLanguageModel&>(*child("language_model"));
}

// The closing norm is the one embed applies to token embeddings, with the same eps, so picture
// rows and text rows enter the decoder at the same scale.
Array MuseGlimmer::imageFeatures(const Array& pixels, const std::vector<LMCommon::THW>& grids) const {
  const auto& tower = static_cast<const MuseGlimmerVision::VisionModel&>(*child("vision_tower"));
  Array x = tower(pixels, grids);
  x = static_cast<const MuseGlimmerVision::VisionAdapter&>(*child("vision_adapter"))(x);
  x = applyVisionLinear(*this, "vision_projection", x);
  return museRMSNormNoScale(x, configuration_.textConfiguration.rmsNormEps);
}

Array MuseGlimmer::inputEmbedding(const Array& tokens, const std::optional<Array>& pixels,
                                  const std::vector<LMCommon::THW>& grids) const {
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  Array e = languageModel().embed(ids);
  if (e.ndim() == 2) e = arrays::expandDims(e, 0);
  // Text-only prompts leave here before the row check; the language model makes its own when it
  // runs.
  if (!pixels) return e;
  if (e.dim(0) != 1)
    throw VLMError::processing("MuseGlimmer runs one prompt row at a time, got " + std::to_string(e.dim(0)));
  // Features are cast to the embedding type so that joining them does not change the type of the
  // text rows.
  const Array features = arrays::astype(imageFeatures(*pixels, grids), e.dtype());
  const std::vector<std::int64_t> flat =
      arrays::contiguous(arrays::astype(arrays::reshape(ids, {-1}), arrays::Dtype::Int64)).toVector<std::int64_t>();
  std::vector<std::size_t> positions;
  // Image and video tokens are collected in one list in prompt order, so the k-th placeholder of
  // either kind receives feature row k.
  for (std::size_t i = 0; i < flat.size(); ++i)
    if (flat[i] == configuration_.imageTokenId || flat[i] == configuration_.videoTokenId) positions.push_back(i);
  if (static_cast<std::int64_t>(positions.size()) != features.dim(0))
    throw VLMError::processing("Image features and image tokens do not match: tokens=" +
                               std::to_string(positions.size()) + ", features=" + std::to_string(features.dim(0)));
  // Row j of the result: prompt row j, or feature row k at the k-th position.
  const auto rows = static_cast<std::int64_t>(flat.size());
  const std::int64_t width = e.dim(-1);
  std::vector<std::int32_t> source(flat.size());
  // Builds a gather index over the text rows followed by the feature rows. With 5 tokens,
  // placeholders at 1 and 2 and 2 features, source is [0, 5, 6, 3, 4].
  for (std::size_t j = 0; j < flat.size(); ++j) source[j] = static_cast<std::int32_t>(j);
  for (std::size_t k = 0; k < positions.size(); ++k)
    source[positions[k]] = static_cast<std::int32_t>(rows + static_cast<std::int64_t>(k));
  const Array joined = arrays::concatenate({arrays::reshape(e, {rows, width}), features}, 0);
  return arrays::reshape(arrays::take(joined, Array(source, {rows}), 0), {1, rows, width});
}

// The prompt is embedded once as a whole, because placeholders are matched to features across its
// full length, and only the result is cut into chunks. An empty cache list is passed on as null,
// so the model runs uncached and does not refuse the list as too short.
LMCommon::PrepareResult MuseGlimmer::prepare(const LMCommon::LMInput& input, Caches& cache,
                                             std::optional<LMCommon::LMOutput::State>,
                                             const LMCommon::PrefillParameters& prefill) {
  std::optional<Array> pixels;
  std::vector<LMCommon::THW> grids;
  if (input.image) {
    pixels = input.image->pixels;
    if (input.image->frames) grids = *input.image->frames;
  }
  const Array e = inputEmbedding(input.text.tokens, pixels, grids);
  const std::int64_t n = e.dim(1);
  Caches* caches = cache.empty() ? nullptr : &cache;
  const auto& language = languageModel();
  Array logits = chunkedPrefill(n, cache, prefill, [&](std::int64_t from, std::int64_t to) {
    return language(std::nullopt, caches, arrays::sliceAxis(e, 1, from, to));
  });
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

Array MuseGlimmer::callAsFunction(const Array& inputs, Caches* cache) { return languageModel()(inputs, cache); }

LMCommon::LanguageModel::Caches MuseGlimmer::newCache(const LMCommon::GenerateParameters* parameters) {
  return languageModel().newCache(parameters);
}

// The longer prefix must be tested first, or the plain "model." branch would catch the text
// weights. "model.language_model.norm.weight" becomes "language_model.model.norm.weight",
// "model.vision_tower.x" becomes "vision_tower.x", and "lm_head.weight" becomes
// "language_model.lm_head.weight". Names already in the target form match no branch and pass
// unchanged. If two keys end up with one name, the one visited last stays.
LMCommon::WeightMap MuseGlimmer::sanitize(LMCommon::WeightMap weights) const {
  LMCommon::WeightMap out;
  for (auto& [key, value] : weights) {
    if (key.find("rotary_emb.inv_freq") != std::string::npos) continue;
    std::string renamed = key;
    if (museStartsWith(key, "model.language_model."))
      renamed = "language_model.model." + key.substr(std::string("model.language_model.").size());
    else if (museStartsWith(key, "model."))
      renamed = key.substr(std::string("model.").size());
    else if (museStartsWith(key, "lm_head."))
      renamed = "language_model." + key;
    out.insert_or_assign(renamed, std::move(value));
  }
  return out;
}

}  // namespace LMVision
