/*
 * Joins pictures and text into one sequence of embeddings and runs the language model over it.
 * Pixels go through the vision tower to patch features, the projector pools these into soft
 * tokens, and the merge writes them over the image positions of the embedded prompt. Prefill then
 * feeds slices of that sequence to the language model, with the caches carrying state from slice
 * to slice. Later decoding steps take plain token ids and touch neither the tower nor the
 * projector.
 */
#include <LMVision/families/gemma3/Gemma3Model.hpp>

#include <LMVision/FeatureRows.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VLMError.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMVision {

using arrays::Array;

namespace {

// Lets the constructor check the configuration while initializing its member, before a child
// module is built. The projector divides by the patch size, so a zero there has to be refused
// first.
const Gemma3Configuration& validated(const Gemma3Configuration& configuration) {
  configuration.validate();
  return configuration;
}

std::string shapeText(const Array& a) {
  std::string text = "[";
  for (int i = 0; i < a.ndim(); ++i) text += (i ? ", " : "") + std::to_string(a.dim(i));
  return text + "]";
}

}  // namespace

// The pooling kernel follows from the two grids. For example, a picture of 896 with patches of 14
// gives 64 patches a side; with 256 soft tokens, or 16 a side, the kernel is 64 / 16 = 4.
Gemma3MultiModalProjector::Gemma3MultiModalProjector(const Gemma3Configuration& c)
    : patchesPerImage_(c.visionConfiguration.imageSize / c.visionConfiguration.patchSize),
      tokensPerSide_(c.tokensPerSide()),
      kernelSize_(tokensPerSide_ > 0 ? patchesPerImage_ / tokensPerSide_ : 0) {
  const std::int64_t Dv = c.visionConfiguration.hiddenSize;
  setParameter("mm_input_projection_weight", arrays::ones({Dv, c.textConfiguration.hiddenSize}));
  setChild("mm_soft_emb_norm", std::make_shared<LMCommon::Gemma::RMSNorm>(Dv, Gemma3VisionConfiguration::layerNormEps));
}

// Counts what the pooling really yields, which can differ from the configured number when the
// division leaves a remainder. With 10 patches and 4 tokens a side, the kernel is 10 / 4 = 2, so
// pooling gives 5 a side and 25 tokens, not 16.
std::int64_t Gemma3MultiModalProjector::tokensPerImage() const {
  const std::int64_t side = patchesPerImage_ / kernelSize_;
  return side * side;
}

Array Gemma3MultiModalProjector::operator()(const Array& x) const {
  const std::int64_t B = x.dim(0), Dv = x.dim(2), g = patchesPerImage_;
  const int k = static_cast<int>(kernelSize_);
  // Patch rows are in row-major grid order, so [B, n, Dv] is the grid
  // [B, g, g, Dv] channels last.
  Array grid = arrays::reshape(x, {B, g, g, Dv});
  // Stride equals kernel size, so the pooled squares do not overlap.
  Array pooled = arrays::avgPool2d(grid, {k, k}, {k, k});
  pooled = arrays::reshape(pooled, {B, -1, Dv});
  const Array normed = static_cast<const LMCommon::Gemma::RMSNorm&>(*child("mm_soft_emb_norm"))(pooled);
  const Array weight = parameter("mm_input_projection_weight");
  // The weight takes on the type of the normed features for the product, and the result returns to
  // the input's type, so the projection does not change the precision the caller works in.
  return arrays::astype(arrays::matmul(normed, arrays::astype(weight, normed.dtype())), x.dtype());
}

Gemma3::Gemma3(const Gemma3Configuration& configuration) : configuration_(validated(configuration)) {
  setChild("vision_tower", std::make_shared<SigLIPVisionModel>(configuration_.visionConfiguration.tower(),
                                                               configuration_.visionConfiguration.modelType));
  setChild("language_model", std::make_shared<Gemma3LanguageModel>(configuration_.textConfiguration));
  setChild("multi_modal_projector", std::make_shared<Gemma3MultiModalProjector>(configuration_));
}

const Gemma3LanguageModel& Gemma3::languageModel() const {
  return static_cast<const Gemma3LanguageModel&>(*child("language_model"));
}

const SigLIPVisionModel& Gemma3::visionTower() const {
  return static_cast<const SigLIPVisionModel&>(*child("vision_tower"));
}

const Gemma3MultiModalProjector& Gemma3::projector() const {
  return static_cast<const Gemma3MultiModalProjector&>(*child("multi_modal_projector"));
}

// Without pixels the plain embeddings come back, and padding is not zeroed, since that happens in
// the merge.
Array Gemma3::embedInputs(const Array& tokens, const std::optional<Array>& pixels) const {
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  const Array e = languageModel().embed(ids);
  if (!pixels) return e;
  // Pixels arrive as [N, 3, S, S] while the tower takes channels last. The cast makes the tower
  // run in the type of the text embeddings.
  const Array channelsLast = arrays::astype(arrays::transpose(*pixels, {0, 2, 3, 1}), e.dtype());
  const Array features = visionTower().visionModel()(channelsLast, true).features;
  return mergeImageFeatures(projector()(features), e, ids);
}

// Works on one prompt: the ids are flattened, and both the mask and the result have a batch axis
// of 1. The ids are copied out of the array because the positions are collected in ordinary code.
Array Gemma3::mergeImageFeatures(const Array& imageTokens, const Array& e, const Array& tokens) const {
  const std::int64_t Dt = imageTokens.dim(-1), E = e.dim(-1);
  // The Gemma decoder multiplies its input embeddings by the square root of the width. Dividing
  // here cancels that for the soft tokens: at a width of 2304 they are divided by 48 and later
  // multiplied by 48.
  const Array scaled =
      arrays::divide(imageTokens, Array::scalar(std::sqrt(static_cast<float>(Dt)), arrays::Dtype::Float32));
  const std::vector<std::int64_t> ids =
      arrays::contiguous(arrays::astype(arrays::reshape(tokens, {-1}), arrays::Dtype::Int64)).toVector<std::int64_t>();
  const std::int64_t rows = static_cast<std::int64_t>(ids.size());

  std::vector<std::uint8_t> padding(ids.size());
  std::vector<std::int32_t> imagePositions;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    padding[i] = ids[i] == configuration_.padTokenId();
    if (ids[i] == imageTokenId) imagePositions.push_back(static_cast<std::int32_t>(i));
  }
  // Shape [1, L, 1] spreads one flag per position over the whole embedding width. Padding is
  // zeroed before the soft tokens are placed, so it cannot wipe them out.
  const Array paddingMask = arrays::expandDims(Array(padding, {1, rows}), -1);
  Array merged = arrays::where(arrays::astype(paddingMask, arrays::Dtype::Bool), arrays::zerosLike(e), e);
  if (imagePositions.empty()) return merged;

  // Compares element counts, not rows. Two pictures of 256 soft tokens need 512 image positions
  // when the widths agree; with 511 the merge would have no place for the last token, so it
  // throws.
  const std::int64_t features = imageTokens.size();
  const std::int64_t positions = static_cast<std::int64_t>(imagePositions.size()) * E;
  if (features != positions)
    throw VLMError::processing(
        "Critical error in maskedScatter: Size mismatch between image features and positions.\nImage features: " +
        std::to_string(features) + "\nImage positions: " + std::to_string(positions));

  // The k-th soft token goes to the k-th image position: gather every row
  // from the prompt rows followed by the soft tokens.
  return arrays::reshape(placeFeatureRows(arrays::reshape(merged, {rows, E}),
                                          arrays::astype(arrays::reshape(scaled, {-1, E}), e.dtype()), imagePositions),
                         {1, rows, E});
}

LMCommon::PrepareResult Gemma3::prepare(const LMCommon::LMInput& input, Caches& cache,
                                        std::optional<LMCommon::LMOutput::State>,
                                        const LMCommon::PrefillParameters& prefill) {
  const Array tokens = input.text.tokens.ndim() == 1 ? arrays::expandDims(input.text.tokens, 0) : input.text.tokens;
  std::optional<Array> embeddings;
  if (input.image) embeddings = embedInputs(tokens, input.image->pixels);
  const std::int64_t n = embeddings ? embeddings->dim(1) : tokens.dim(1);
  // An empty list means no caching, which the language model expects as a null pointer.
  Caches* caches = cache.empty() ? nullptr : &cache;
  const Gemma3LanguageModel& language = languageModel();
  // Runs positions from up to, but not including, to. The merged embeddings must be sliced when
  // present, because the token ids alone no longer carry the pictures.
  auto run = [&](std::int64_t from, std::int64_t to) {
    if (embeddings) return language(std::nullopt, caches, arrays::sliceAxis(*embeddings, 1, from, to));
    return language(arrays::sliceAxis(tokens, 1, from, to), caches);
  };
  Array logits = chunkedPrefill(n, cache, prefill, run);
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

Array Gemma3::callAsFunction(const Array& inputs, Caches* cache) { return languageModel()(inputs, cache); }

LMCommon::LanguageModel::Caches Gemma3::newCache(const LMCommon::GenerateParameters* parameters) {
  return languageModel().newCache(parameters);
}

// The language side's key changes come first; the loop then changes values in place and leaves the
// keys alone.
LMCommon::WeightMap Gemma3::sanitize(LMCommon::WeightMap weights) const {
  weights = Gemma3LanguageModel::sanitize(std::move(weights));
  for (auto& [key, value] : weights) {
    if (key.find("patch_embedding.weight") == std::string::npos) continue;
    if (value.ndim() != 4)
      throw VLMError::processing("The patch embedding weight " + key + " must have four dimensions, got shape " +
                                 shapeText(value));
    const std::int64_t O = value.dim(0), A = value.dim(1), B = value.dim(2);
    // Guesses the layout from the shape: equal second and third sizes, neither above the first,
    // mean channels last. [1152, 14, 14, 3] is kept, while [1152, 3, 14, 14] fails on 3 against 14
    // and is transposed to [1152, 14, 14, 3].
    const bool channelsLast = A == B && O >= A && O >= B;
    if (!channelsLast) value = arrays::transpose(value, {0, 2, 3, 1});
  }
  return weights;
}

std::vector<std::int64_t> Gemma3::kvHeads() const { return languageModel().kvHeads(); }

std::vector<std::shared_ptr<arrays::nn::Module>> Gemma3::loraLayers() const { return languageModel().layers(); }

}  // namespace LMVision
