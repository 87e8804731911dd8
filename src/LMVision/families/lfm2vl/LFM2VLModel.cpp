/*
 * Joins a vision tower, a projector and an LFM2 text stack into one model for pictures and text.
 * prepare works out a patch grid per picture, inputEmbeddings runs the tower and projector and
 * puts the resulting rows where the prompt holds image tokens, and the text stack reads the joined
 * sequence in chunks. Tokens without pictures go through callAsFunction. The child names set in
 * the constructors, the lookups by name and the keys written by sanitize must agree, since the
 * casts and the loaded weights depend on them.
 */
#include <LMVision/families/lfm2vl/LFM2VLModel.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMVision {

using arrays::Array;

namespace {

// Called while configuration_ is being initialised, so a bad configuration throws before the
// constructor's body builds a layer from its sizes.
const LFM2VLConfiguration& validatedLFM2VL(const LFM2VLConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty, as an empty string is found at every position and
// the loop would not end.
void replaceEvery(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Zero rows appended along `axis` up to a multiple of f.
Array zeroPadTo(const Array& x, int axis, std::int64_t f) {
  const std::int64_t n = x.dim(axis);
  // Without this return a dimension that already fits would gain f more rows, since f - n % f is
  // then f.
  if (n % f == 0) return x;
  arrays::Shape shape = x.shape();
  shape[static_cast<std::size_t>(axis)] = f - n % f;
  return arrays::concatenate({x, arrays::zeros(shape, x.dtype())}, axis);
}

}  // namespace

// Folds each f × f block of cells into the channels of one cell. With f = 2, [1, 5, 6, 768] is
// padded to [1, 6, 6, 768] and becomes [1, 3, 3, 3072].
Array pixelUnshuffle(const Array& input, std::int64_t f) {
  const Array x = zeroPadTo(zeroPadTo(input, 1, f), 2, f);
  const std::int64_t n = x.dim(0), rows = x.dim(1), cols = x.dim(2), c = x.dim(3);
  // Columns are folded first and rows second, so a block's channels run row by row: for f = 2 the
  // cells (0,0), (0,1), (1,0), (1,1). The projector's weights depend on this order.
  Array y = arrays::swapaxes(arrays::reshape(x, {n, rows, cols / f, c * f}), 1, 2);
  y = arrays::reshape(y, {n, cols / f, rows / f, c * f * f});
  return arrays::swapaxes(y, 1, 2);
}

// The input width n is what pixelUnshuffle yields. When the model skips the unshuffle the factor
// is 1, so n is the plain vision width and still fits.
Lfm2VlMultiModalProjector::Lfm2VlMultiModalProjector(const LFM2VLConfiguration& c)
    : layerNorm_(c.projectorUseLayernorm) {
  const std::int64_t f = c.downsampleFactor, n = c.visionConfiguration.hiddenSize * f * f;
  // The child exists only with the flag set, which is why operator() asks layerNorm_ before
  // looking it up.
  if (c.projectorUseLayernorm) setChild("layer_norm", std::make_shared<VisionLayerNorm>(n, 1e-5f));
  setChild("linear_1", std::make_shared<arrays::nn::Linear>(n, c.projectorHiddenSize, c.projectorBias));
  setChild("linear_2", std::make_shared<arrays::nn::Linear>(c.projectorHiddenSize, c.textConfiguration.hiddenSize,
                                                            c.projectorBias));
}

Array Lfm2VlMultiModalProjector::operator()(const Array& input) const {
  Array x = layerNorm_ ? static_cast<const VisionLayerNorm&>(*child("layer_norm"))(input) : input;
  x = arrays::gelu(applyVisionLinear(*this, "linear_1", x));
  return applyVisionLinear(*this, "linear_2", x);
}

// An absent downsample_factor still unshuffles, with the default of 2; only a given factor of 1
// turns it off.
LFM2VL::LFM2VL(const LFM2VLConfiguration& configuration)
    : configuration_(validatedLFM2VL(configuration)),
      unshuffle_(!configuration.downsampleFactorGiven || configuration.downsampleFactor > 1) {
  const LMText::LFM2Configuration text = configuration_.textConfiguration.lfm2();
  setChild("vision_tower", std::make_shared<LFM2VLVision::VisionModel>(configuration_));
  setChild("multi_modal_projector", std::make_shared<Lfm2VlMultiModalProjector>(configuration_));
  // A bare module that only adds a level to the names, so the stack's weights sit under
  // language_model.model.
  auto language = std::make_shared<arrays::nn::Module>();
  const std::int64_t dim = text.feedForwardInput(), width = text.feedForwardWidth();
  language->setChild("model", std::make_shared<LMText::LFM2Stack>(
                                  text.layerSizes(), text.vocabularySize, text.hiddenLayers, text.fullAttnIdxs(),
                                  [&](std::int64_t) { return std::make_shared<LMText::LFM2MLP>(dim, width); }, false));
  setChild("language_model", language);
}

// The cast is unchecked and holds because the constructor registers an LFM2Stack under these two
// names.
const LMText::LFM2Stack& LFM2VL::stack() const {
  return static_cast<const LMText::LFM2Stack&>(*child("language_model")->child("model"));
}

const LFM2VLVision::VisionModel& LFM2VL::visionModel() const {
  return static_cast<const LFM2VLVision::VisionModel&>(*child("vision_tower"));
}

// Pictures are handled one at a time because their grids may differ. The result is [tokens, text
// width] in grid order; a 16 × 16 grid with factor 2 adds 64 rows. grids must not be empty, which
// inputEmbeddings sees to.
Array LFM2VL::imageFeatures(const Array& pixels, const std::vector<LFM2VLVision::PatchGrid>& grids) const {
  const Array hidden = visionModel()(pixels, grids);
  const auto& projector = static_cast<const Lfm2VlMultiModalProjector&>(*child("multi_modal_projector"));
  const std::int64_t width = hidden.dim(-1), textWidth = configuration_.textConfiguration.hiddenSize;
  std::vector<Array> rows;
  for (std::size_t i = 0; i < grids.size(); ++i) {
    const auto [h, w] = grids[i];
    const auto image = static_cast<std::int64_t>(i);
    // A picture's row in hidden may be longer than its own grid; only the first h · w positions
    // belong to it.
    Array own = arrays::sliceAxis(arrays::sliceAxis(hidden, 0, image, image + 1), 1, 0, h * w);
    own = arrays::reshape(own, {1, h, w, width});
    if (unshuffle_) own = pixelUnshuffle(own, configuration_.downsampleFactor);
    rows.push_back(arrays::reshape(projector(own), {-1, textWidth}));
  }
  return arrays::concatenate(rows, 0);
}

Array LFM2VL::inputEmbeddings(const Array& tokens, const std::optional<Array>& pixels,
                              const std::vector<LFM2VLVision::PatchGrid>& grids) const {
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  const Array e = stack().embed(ids);
  if (!pixels || grids.empty()) return e;
  // Brought to the text embeddings' type so that both can be joined below without changing it.
  const Array features = arrays::astype(imageFeatures(*pixels, grids), e.dtype());
  const std::vector<std::int64_t> flat =
      arrays::contiguous(arrays::astype(arrays::reshape(ids, {-1}), arrays::Dtype::Int64)).toVector<std::int64_t>();
  std::vector<std::int32_t> positions;
  for (std::size_t i = 0; i < flat.size(); ++i)
    if (flat[i] == configuration_.imageTokenId) positions.push_back(static_cast<std::int32_t>(i));
  // With too few features the gather below would index past the joined rows, and with too many the
  // surplus would be dropped unnoticed.
  if (static_cast<std::int64_t>(positions.size()) != features.dim(0))
    throw VLMError::processing("Image features and image tokens do not match: tokens: " +
                               std::to_string(positions.size()) + ", features " + std::to_string(features.dim(0)));
  // Row j of the result: prompt row j, or the k-th feature row at the k-th
  // image position.
  const auto rows = static_cast<std::int64_t>(flat.size());
  const std::int64_t width = e.dim(-1);
  // For ids [5, 396, 396, 7] and image token 396 there are 4 prompt rows and 2 feature rows, and
  // source becomes [0, 4, 5, 3].
  std::vector<std::int32_t> source(flat.size());
  for (std::size_t j = 0; j < flat.size(); ++j) source[j] = static_cast<std::int32_t>(j);
  for (std::size_t k = 0; k < positions.size(); ++k)
    source[static_cast<std::size_t>(positions[k])] = static_cast<std::int32_t>(rows + static_cast<std::int64_t>(k));
  const Array joined = arrays::concatenate({arrays::reshape(e, {rows, width}), features}, 0);
  return arrays::reshape(arrays::take(joined, Array(source, {rows}), 0), {1, rows, width});
}

LMCommon::PrepareResult LFM2VL::prepare(const LMCommon::LMInput& input, Caches& cache,
                                        std::optional<LMCommon::LMOutput::State>,
                                        const LMCommon::PrefillParameters& prefill) {
  const Array tokens = input.text.tokens.ndim() == 1 ? arrays::expandDims(input.text.tokens, 0) : input.text.tokens;
  std::optional<Array> embeddings;
  if (input.image) {
    const Array& pixels = input.image->pixels;
    std::vector<LFM2VLVision::PatchGrid> grids;
    if (input.image->frames && !input.image->frames->empty()) {
      for (const LMCommon::THW& frame : *input.image->frames) grids.emplace_back(frame.h, frame.w);
    } else {
      // Without frame sizes the pixels count as one square picture with dim(1) patches: 256 make a
      // 16 × 16 grid.
      const auto side = static_cast<std::int64_t>(std::sqrt(static_cast<double>(pixels.dim(1))));
      grids.emplace_back(side, side);
    }
    // Computed once for the whole prompt, so a chunk border may fall inside a picture's run of
    // tokens.
    embeddings = inputEmbeddings(tokens, pixels, grids);
  }
  const std::int64_t n = embeddings ? embeddings->dim(1) : tokens.dim(1);
  Caches* caches = cache.empty() ? nullptr : &cache;
  auto run = [&](std::int64_t from, std::int64_t to) {
    const Array hidden = embeddings ? stack().hidden(tokens, caches, arrays::sliceAxis(*embeddings, 1, from, to))
                                    : stack().hidden(arrays::sliceAxis(tokens, 1, from, to), caches);
    return hidden;
  };
  // Logits are taken only from what the chunked run returns, not inside run for each chunk.
  Array logits = stack().logits(chunkedPrefill(n, cache, prefill, run));
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

Array LFM2VL::callAsFunction(const Array& inputs, Caches* cache) {
  return stack().logits(stack().hidden(inputs, cache));
}

LMCommon::LanguageModel::Caches LFM2VL::newCache(const LMCommon::GenerateParameters* parameters) {
  return stack().newCache(parameters);
}

// Renames checkpoint keys to the child names set in the constructors. Keys that already have the
// target form pass through unchanged.
LMCommon::WeightMap LFM2VL::sanitize(LMCommon::WeightMap weights) const {
  LMCommon::WeightMap out;
  for (auto& [original, value] : weights) {
    std::string key = original;
    if (key.find("vision_tower") != std::string::npos) {
      // This also cuts the end of "vision_model.", so model.vision_tower.vision_model.encoder
      // becomes vision_tower.vision_encoder. The three replacements after it remove the "vision_"
      // left over, and so must follow it.
      replaceEvery(key, "model.", "");
      replaceEvery(key, "vision_encoder", "encoder");
      replaceEvery(key, "vision_embeddings", "embeddings");
      replaceEvery(key, "vision_post_layernorm", "post_layernorm");
    }
    // model.language_model.layers becomes language_model.model.layers, matching the nesting built
    // in the constructor.
    if (key.find("language_model") != std::string::npos)
      replaceEvery(key, "model.language_model", "language_model.model");
    if (key.find("multi_modal_projector") != std::string::npos)
      replaceEvery(key, "model.multi_modal_projector", "multi_modal_projector");
    // Should two keys end up with the same name, the one visited later wins.
    out.insert_or_assign(key, std::move(value));
  }
  return LMText::transposeShortConvolutionWeights(std::move(out), 3);
}

// Offers the text stack's layers alone; the vision tower and projector are left out.
std::vector<std::shared_ptr<arrays::nn::Module>> LFM2VL::loraLayers() const { return stack().children("layers"); }

}  // namespace LMVision
