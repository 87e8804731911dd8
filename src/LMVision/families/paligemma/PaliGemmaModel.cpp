/*
 * Turns one picture and one prompt into token logits. On prepare, the pixels pass through the
 * vision tower and the projector, their rows are merged into the token embeddings, and the Gemma
 * blocks run over the result while filling the caller's caches. callAsFunction continues from
 * those caches with token ids alone. Both paths meet in hidden and then logits, so embedding
 * scale, mask choice and final norm are decided in one place. Submodules are stored under string
 * names in the constructors and fetched by the same strings later, so the two must agree.
 */
#include <LMVision/families/paligemma/PaliGemmaModel.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/gemma/Gemma.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMVision {

using arrays::Array;

namespace {

// Called from the member initialiser, so a refused configuration throws before any submodule is
// built from its sizes.
const PaliGemmaConfiguration& validated(const PaliGemmaConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

std::string paliGemmaShapeText(const Array& a) {
  std::string text = "[";
  for (int i = 0; i < a.ndim(); ++i) text += (i ? ", " : "") + std::to_string(a.dim(i));
  return text + "]";
}

// Whole embedding rows chosen by a [1, L] condition.
Array rowsWhere(const Array& condition, const Array& x, const Array& y) {
  return arrays::where(arrays::expandDims(condition, -1), x, y);
}

}  // namespace

// The scale is the square root of the text width, about 45.25 for 2048. It is kept here and
// applied in hidden, never in embed.
PaliGemmaLanguageModel::PaliGemmaLanguageModel(const PaliGemmaTextConfiguration& c)
    : hiddenScale_(std::sqrt(static_cast<float>(c.hiddenSize))), layers_(c.hiddenLayers) {
  setChild("model", std::make_shared<LMText::GemmaModelInner>(c.layout()));
}

std::vector<std::shared_ptr<arrays::nn::Module>> PaliGemmaLanguageModel::layers() const {
  return child("model")->children("layers");
}

Array PaliGemmaLanguageModel::embed(const Array& tokens) const {
  return LMText::applyEmbedding(*child("model"), "embed_tokens", tokens);
}

Array PaliGemmaLanguageModel::hidden(const Array& tokens, LMCommon::LanguageModel::Caches* cache,
                                     const std::optional<Array>& embeddings, bool bidirectional) const {
  const auto& inner = *child("model");
  // Both sources of embeddings are scaled here, so callers must pass unscaled rows. Rows scaled
  // beforehand would be multiplied twice.
  Array h = LMText::scaleInElementType(embeddings ? *embeddings : embed(tokens), Array(hiddenScale_));
  // Without a cache list, or for a layer past its end, the block gets a null cache.
  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  LMCommon::KVCache* first = cacheOf(0);
  // The first layer's cache speaks for all layers: one mask is built from its offset and shared by
  // every block. A bidirectional call on a cache that already holds positions falls back to
  // createAttentionMask.
  const LMCommon::AttentionMaskMode mask = bidirectional && (!first || first->offset() <= 0)
                                               ? LMCommon::AttentionMaskMode::none()
                                               : LMCommon::createAttentionMask(h, first, std::nullopt, false);
  const auto& blocks = inner.children("layers");
  for (std::size_t i = 0; i < blocks.size(); ++i)
    h = static_cast<const LMText::GemmaTransformerBlock&>(*blocks[i])(h, mask, cacheOf(i));
  return LMText::gemmaNorm(inner, "norm", h);
}

Array PaliGemmaLanguageModel::logits(const Array& hidden) const {
  return LMText::applyEmbeddingAsLinear(*child("model"), "embed_tokens", hidden);
}

PaliGemmaMultiModalProjector::PaliGemmaMultiModalProjector(std::int64_t visionWidth, std::int64_t projectionWidth) {
  setChild("linear", std::make_shared<arrays::nn::Linear>(visionWidth, projectionWidth, true));
}

Array PaliGemmaMultiModalProjector::operator()(const Array& x) const { return applyVisionLinear(*this, "linear", x); }

PaliGemma::PaliGemma(const PaliGemmaConfiguration& configuration) : configuration_(validated(configuration)) {
  const auto& v = configuration_.visionConfiguration;
  setChild("vision_tower", std::make_shared<SigLIPVisionModel>(v.tower(), v.modelType));
  setChild("language_model", std::make_shared<PaliGemmaLanguageModel>(configuration_.textConfiguration));
  setChild("multi_modal_projector",
           std::make_shared<PaliGemmaMultiModalProjector>(v.hiddenSize, v.projectionDimensions));
}

// The cast is unchecked and relies on the constructor having stored exactly this type under this
// name. The other two accessors below depend on the same rule.
const PaliGemmaLanguageModel& PaliGemma::languageModel() const {
  return static_cast<const PaliGemmaLanguageModel&>(*child("language_model"));
}

const SigLIPVisionModel& PaliGemma::visionTower() const {
  return static_cast<const SigLIPVisionModel&>(*child("vision_tower"));
}

const PaliGemmaMultiModalProjector& PaliGemma::projector() const {
  return static_cast<const PaliGemmaMultiModalProjector&>(*child("multi_modal_projector"));
}

Array PaliGemma::embedInputs(const Array& tokens, const Array& pixels) const {
  const Array e = languageModel().embed(tokens);
  // The tower takes channels last, so [1, 3, 224, 224] becomes [1, 224, 224, 3], in the element
  // type of the embeddings.
  const Array channelsLast = arrays::astype(arrays::transpose(pixels, {0, 2, 3, 1}), e.dtype());
  const Array features = visionTower().visionModel()(channelsLast).features;
  // Keeps batch row 0 with its axis, giving [1, N, vision width]; the projector then changes the
  // last axis to the text width.
  const Array first = arrays::astype(arrays::sliceAxis(features, 0, 0, 1), e.dtype());
  return mergeImageFeatures(projector()(first), e, tokens);
}

Array PaliGemma::mergeImageFeatures(const Array& features, const Array& e, const Array& tokens) const {
  const std::int64_t L = e.dim(1), N = features.dim(1);
  // Tested here as well as in prepare because this method is public, and the padding by L - N
  // below needs a count that is not negative.
  if (L < N)
    throw VLMError::processing("The prompt holds " + std::to_string(L) + " tokens, fewer than the " +
                               std::to_string(N) + " image tokens it must start with");
  // hidden multiplies every row by the root of the text width. Dividing the features first cancels
  // that when the top-level and text hidden sizes are equal, so picture rows reach the blocks at
  // the projector's own scale.
  const Array scaled = arrays::divide(
      features, Array::scalar(std::sqrt(static_cast<float>(configuration_.hiddenSize)), arrays::Dtype::Float32));
  const Array ids = arrays::astype(tokens, arrays::Dtype::Int64);
  auto is = [&](std::int64_t id) {
    return arrays::equal(ids, Array::scalar(static_cast<double>(id), arrays::Dtype::Int64));
  };
  const Array image = is(configuration_.imageTokenIndex), padding = is(configuration_.padTokenId);
  const Array text = arrays::logicalAnd(arrays::logicalNot(image), arrays::logicalNot(padding));
  const Array zero = arrays::zerosLike(e);
  // Start from text rows only: padding and image positions are zero until the features are laid
  // over them.
  Array merged = rowsWhere(padding, zero, rowsWhere(text, e, zero));
  // Features are matched to positions: feature p lands on position p.
  const Array placed = arrays::astype(arrays::pad(scaled, {{0, 0}, {0, L - N}, {0, 0}}), e.dtype());
  // With N = 2 and tokens [image, image, 5, image], the rows become f0, f1, e2 and zero, since the
  // features are padded with zeros from position 2 on. A text token at a position below N keeps
  // its embedding, and the feature for that position is dropped.
  merged = rowsWhere(image, placed, merged);
  // Padding is cleared a second time so that it wins even when the padding id equals the image
  // token id.
  return rowsWhere(padding, zero, merged);
}

// Surplus caches are accepted. Too few must be refused, because hidden would otherwise run the
// uncovered layers without a cache and raise no error.
void PaliGemma::requireCaches(const Caches& cache) const {
  const auto layers = static_cast<std::size_t>(languageModel().layerCount());
  if (cache.size() < layers)
    throw VLMError::processing("PaliGemma needs one cache for each of its " + std::to_string(layers) + " layers, got " +
                               std::to_string(cache.size()));
}

LMCommon::PrepareResult PaliGemma::prepare(const LMCommon::LMInput& input, Caches& cache,
                                           std::optional<LMCommon::LMOutput::State>,
                                           const LMCommon::PrefillParameters& prefill) {
  if (!input.image) throw VLMError::imageRequired();
  if (!input.text.mask) throw VLMError::maskRequired();
  const Array& pixels = input.image->pixels;
  // Only a four-dimensional batch is reported as several pictures; any other unexpected shape
  // falls through to the exact comparison below.
  if (pixels.ndim() == 4 && pixels.dim(0) > 1) throw VLMError::singleImageAllowed();
  const auto& v = configuration_.visionConfiguration;
  const arrays::Shape expected{1, v.channels(), v.imageSize, v.imageSize};
  if (pixels.shape() != expected)
    throw VLMError::processing("PaliGemma takes the pixels of one " + std::to_string(v.imageSize) + " x " +
                               std::to_string(v.imageSize) + " picture, [1, " + std::to_string(v.channels()) + ", " +
                               std::to_string(v.imageSize) + ", " + std::to_string(v.imageSize) + "], got " +
                               paliGemmaShapeText(pixels));
  const Array tokens = input.text.tokens.ndim() == 1 ? arrays::expandDims(input.text.tokens, 0) : input.text.tokens;
  if (tokens.dim(0) != 1) throw VLMError::processing("PaliGemma prepares one prompt at a time");
  const std::int64_t N = configuration_.patchCount(), L = tokens.dim(1);
  // Checked before embedInputs so that a short prompt is refused without first running the vision
  // tower.
  if (L < N)
    throw VLMError::processing("The prompt holds " + std::to_string(L) + " tokens, fewer than the " +
                               std::to_string(N) + " image tokens it must start with");
  requireCaches(cache);

  const Array embeddings = embedInputs(tokens, pixels);
  const PaliGemmaLanguageModel& language = languageModel();
  // The prompt is not split into chunks: positions in an earlier chunk could not attend to those
  // in a later one. Progress is therefore reported once, as complete.
  Array logits = language.logits(language.hidden(tokens, &cache, embeddings, true));
  if (prefill.progress) prefill.progress(L, L);
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

Array PaliGemma::callAsFunction(const Array& inputs, Caches* cache) {
  if (cache) requireCaches(*cache);
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const PaliGemmaLanguageModel& language = languageModel();
  return language.logits(language.hidden(tokens, cache, std::nullopt, false));
}

// Keys are kept as they are; only entries are dropped and patch weights reordered. Running it on
// its own output changes nothing when the patch weight already passes the channels-last test.
LMCommon::WeightMap PaliGemma::sanitize(LMCommon::WeightMap weights) const {
  LMCommon::WeightMap out;
  for (auto& [key, value] : weights) {
    if (key.find("position_id") != std::string::npos) continue;
    if (key.find("self_attn.rotary_emb.inv_freq") != std::string::npos) continue;
    if (key.find("patch_embedding.weight") != std::string::npos) {
      // Channels last is recognised by equal second and third sizes, neither above the first.
      // [1152, 14, 14, 3] passes and is kept, while [1152, 3, 14, 14] fails because 3 differs from
      // 14 and is transposed to the former.
      const bool channelsLast = value.ndim() == 4 && value.dim(0) >= value.dim(1) && value.dim(0) >= value.dim(2) &&
                                value.dim(1) == value.dim(2);
      if (!channelsLast) {
        if (value.ndim() != 4)
          throw VLMError::processing("The patch embedding weight " + key + " must have four dimensions, got shape " +
                                     paliGemmaShapeText(value));
        value = arrays::transpose(value, {0, 2, 3, 1});
      }
    }
    out.emplace(key, std::move(value));
  }
  return out;
}

// One entry per layer, all equal, since the configuration holds a single count for the whole
// model.
std::vector<std::int64_t> PaliGemma::kvHeads() const {
  const auto& t = configuration_.textConfiguration;
  return std::vector<std::int64_t>(static_cast<std::size_t>(t.hiddenLayers), t.kvHeads);
}

std::vector<std::shared_ptr<arrays::nn::Module>> PaliGemma::loraLayers() const { return languageModel().layers(); }

}  // namespace LMVision
