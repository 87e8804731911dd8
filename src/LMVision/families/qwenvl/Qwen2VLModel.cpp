/*
 * Joins a vision tower and a text decoder into one model: pixel rows go through the tower, its
 * output replaces the embeddings of the placeholder tokens, and the decoder runs on the result
 * with three-stream positions. A prompt takes one of two paths, a single pass that hands its
 * positions over through the model state, or slices that each receive their positions as an
 * argument. Both leave a rotary delta meant for the decoding steps, which add it to the cache
 * offset. The two concrete models differ in their settings, their tower and the function that
 * calls it.
 */
#include <LMVision/families/qwenvl/Qwen2VLModel.hpp>

#include <LMVision/FeatureRows.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/families/qwenvl/QwenVL.hpp>
#include <LMVision/families/qwenvl/Qwen25VLVision.hpp>
#include <LMVision/families/qwenvl/Qwen2VLRopeIndex.hpp>
#include <LMVision/families/qwenvl/Qwen2VLVision.hpp>
#include <LMVision/VLMError.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>

namespace LMVision {

using arrays::Array;
using LMCommon::LMInput;
using LMCommon::LMOutput;
using LMCommon::THW;

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. This matters because "model" is replaced by
  // "language_model.model", which contains the searched word again and would otherwise be matched
  // without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// The tower is stored as a plain module, so `run` must be the function that knows its concrete
// type. The two child names are the prefixes that sanitize() gives the checkpoint keys; changing
// one side alone would leave weights without a matching parameter.
QwenVLFamilyModel::QwenVLFamilyModel(Settings settings, std::shared_ptr<arrays::nn::Module> tower, TowerRun run)
    : settings_(std::move(settings)), run_(std::move(run)) {
  setChild("vision_tower", std::move(tower));
  setChild("language_model", std::make_shared<Qwen2VLLanguage::LanguageModel>(settings_.text, settings_.keys));
}

const Qwen2VLLanguage::LanguageModel& QwenVLFamilyModel::languageModel() const {
  return static_cast<const Qwen2VLLanguage::LanguageModel&>(*child("language_model"));
}

std::vector<std::int64_t> QwenVLFamilyModel::kvHeads() const { return languageModel().kvHeads(); }

// Gathers the pixels and grids of a request, images before videos in both, so that the n-th grid
// always describes the n-th block of patch rows. The pixels are cast to the element type of the
// tower's patch projection. Images and videos are also kept apart, because the position walk
// consumes the two lists separately.
QwenVLFamilyModel::VisionInputs QwenVLFamilyModel::visionInputs(const LMInput& input) const {
  const arrays::Dtype type = child("vision_tower")->child("patch_embed")->child("proj")->parameter("weight").dtype();
  VisionInputs out;
  std::vector<THW> grids;
  if (input.image && input.image->frames) {
    out.pixels = arrays::astype(input.image->pixels, type);
    grids = *input.image->frames;
    out.images = *input.image->frames;
  }
  if (input.video && input.video->frames) {
    const Array video = arrays::astype(input.video->pixels, type);
    out.pixels = out.pixels ? arrays::concatenate({*out.pixels, video}, 0) : video;
    grids.insert(grids.end(), input.video->frames->begin(), input.video->frames->end());
    out.videos = *input.video->frames;
  }
  // Without any grid the field stays absent, and the callers then treat the prompt as text only.
  if (!grids.empty()) out.grids = std::move(grids);
  return out;
}

Array QwenVLFamilyModel::inputEmbeddings(const Array& tokens, const Array& pixels,
                                         const std::vector<THW>& grids) const {
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  const std::vector<std::int64_t> flat =
      arrays::contiguous(arrays::astype(ids, arrays::Dtype::Int64)).toVector<std::int64_t>();
  // Indices into the batch flattened row after row, the same order in which the embeddings are
  // reshaped to [B * L, hidden] below. Image and video tokens share one list, so feature rows are
  // handed out purely by prompt order; since images come first in the features, they must also
  // come first in the prompt.
  std::vector<std::int64_t> placeholders;
  for (std::size_t j = 0; j < flat.size(); ++j)
    if (flat[j] == settings_.imageTokenId || flat[j] == settings_.videoTokenId)
      placeholders.push_back(static_cast<std::int64_t>(j));
  std::int64_t rows = 0;
  // A grid of 1 x 4 x 6 patches with a merge unit of 4 gives 24 / 4 = 6 rows and therefore needs 6
  // placeholder tokens.
  for (const THW& g : grids) rows += g.product() / settings_.mergeUnit;
  if (static_cast<std::int64_t>(placeholders.size()) != rows)
    throw VLMError::processing("The prompt holds " + std::to_string(placeholders.size()) +
                               " image and video placeholder tokens but its pictures and videos give " +
                               std::to_string(rows) + " feature rows");

  const Array e = languageModel().model().embed(ids);
  const std::int64_t B = e.dim(0), L = e.dim(1), hidden = e.dim(2);
  Array features = run_(*child("vision_tower"), pixels, grids);
  // The tower may compute in another element type than the text embeddings, and both must agree
  // before they are gathered from one table.
  features = arrays::astype(arrays::reshape(features, {-1, hidden}), e.dtype());
  // One gather over [embeddings; features]: placeholder k reads feature row k.
  return arrays::reshape(placeFeatureRows(arrays::reshape(e, {B * L, hidden}), features, placeholders), {B, L, hidden});
}

LMCommon::PrepareResult QwenVLFamilyModel::prepare(const LMInput& input, Caches& cache,
                                                   std::optional<LMOutput::State> state,
                                                   const LMCommon::PrefillParameters& prefill) {
  Array tokens = input.text.tokens;
  // A step size of zero or less becomes 1, so the prefill cannot be asked for empty chunks;
  // without a setting the step is 512 tokens.
  const std::int64_t step = std::max<std::int64_t>(1, prefill.stepSize.value_or(512));
  // Slicing needs a single row of tokens. With the default step, 600 tokens on an empty cache go
  // in chunks and 300 go in one pass, but 300 tokens behind a filled cache also take the chunked
  // path, since that one starts its positions where the cached conversation ended.
  if (tokens.ndim() == 2 && tokens.dim(0) == 1 && tokens.dim(1) >= 1 &&
      ((!cache.empty() && cache.front()->offset() > 0) || tokens.dim(1) > step))
    return prepareInChunks(input, tokens, cache, state, prefill);
  if (tokens.ndim() == 1) tokens = arrays::expandDims(tokens, 0);

  const VisionInputs vision = visionInputs(input);
  LMOutput::State s;
  std::optional<Array> embedding;
  if (vision.pixels && vision.grids) {
    embedding = inputEmbeddings(tokens, *vision.pixels, *vision.grids);
    RopeIndex index = ropeIndex(tokens, vision.images, vision.videos, settings_.spatialMergeSize,
                                settings_.imageTokenId, settings_.videoTokenId, 0);
    // The positions travel in the state and not as an argument; the forward below consumes that
    // entry, while the deltas stay for the decoding steps.
    s.set(settings_.keys.positionIds, std::optional<Array>(index.positionIds));
    s.set(settings_.keys.ropeDeltas, std::optional<Array>(index.ropeDeltas));
  }
  // The decoder takes either tokens or embeddings, so the tokens are withheld once they have been
  // embedded with the picture rows.
  LMOutput out = languageModel()(embedding ? std::nullopt : std::optional<Array>(tokens), &cache, std::move(s),
                                 embedding, std::nullopt);
  const std::int64_t L = tokens.dim(-1);
  if (prefill.progress) prefill.progress(L, L);
  return LMCommon::PrepareResult::logits(std::move(out));
}

LMCommon::PrepareResult QwenVLFamilyModel::prepareInChunks(const LMInput& input, const Array& tokens, Caches& cache,
                                                           const std::optional<LMOutput::State>& state,
                                                           const LMCommon::PrefillParameters& prefill) {
  const std::int64_t L = tokens.dim(1);
  // `b` counts the tokens already cached and `d` is the position of the next one. They part as
  // soon as a picture was seen, because its tokens outnumber the positions they span: with 100
  // cached tokens and a stored delta of -30, the new tokens start at position 70.
  const std::int64_t b = cache.empty() ? 0 : cache.front()->offset();
  std::int64_t d = b;
  if (state)
    if (const auto delta = state->get(settings_.keys.ropeDeltas); delta && delta->size() > 0)
      d += arrays::contiguous(arrays::astype(arrays::reshape(*delta, {-1}), arrays::Dtype::Int64))
               .toVector<std::int64_t>()[0];

  const VisionInputs vision = visionInputs(input);
  std::optional<Array> embedding;
  if (vision.pixels && vision.grids) embedding = inputEmbeddings(tokens, *vision.pixels, *vision.grids);
  // Positions are computed once for the whole prompt and only then sliced. A chunk boundary may
  // fall inside a picture, where a slice alone could not tell its place in the grid.
  const RopeIndex index = ropeIndex(tokens, vision.images, vision.videos, settings_.spatialMergeSize,
                                    settings_.imageTokenId, settings_.videoTokenId, d);
  // Runs tokens [from, to) with the matching slice of positions, whose token axis is 2. No state
  // is passed, as the positions are given explicitly.
  auto run = [&](std::int64_t from, std::int64_t to) {
    const std::optional<Array> part =
        embedding ? std::nullopt : std::optional<Array>(arrays::sliceAxis(tokens, 1, from, to));
    const std::optional<Array> partEmbedding =
        embedding ? std::optional<Array>(arrays::sliceAxis(*embedding, 1, from, to)) : std::nullopt;
    return languageModel()(part, &cache, std::nullopt, partEmbedding,
                           arrays::sliceAxis(index.positionIds, 2, from, to));
  };
  LMOutput out = chunkedPrefill(L, cache, prefill, run);
  LMOutput::State s;
  // The index counts its delta against this prompt's length alone, while decoding adds it to the
  // full cache offset, so the tokens cached before are taken off. With b = 100, d = 70 and 20 text
  // tokens the index gives 89 + 1 - 20 = 70; 70 - 100 = -30 is stored, and the next token at
  // offset 120 gets position 90, right after 89.
  s.set(settings_.keys.ropeDeltas, std::optional<Array>(arrays::subtract(
                                       index.ropeDeltas, Array::scalar(static_cast<double>(b), arrays::Dtype::Int32))));
  return LMCommon::PrepareResult::logits(LMOutput(std::move(out.logits), std::move(s)));
}

LMOutput QwenVLFamilyModel::callAsFunction(const LMInput::Text& input, Caches* cache,
                                           const std::optional<LMOutput::State>& state) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  return languageModel()(tokens, cache, state, std::nullopt, std::nullopt);
}

Array QwenVLFamilyModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return languageModel()(tokens, cache, std::nullopt, std::nullopt, std::nullopt).logits;
}

// Renames by substring: "visual.blocks.0" becomes "vision_tower.blocks.0" and "model.layers.0"
// becomes "language_model.model.layers.0". Keys that already hold the target prefix skip that
// replacement, so weights saved under the new names pass through unchanged.
LMCommon::WeightMap QwenVLFamilyModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), settings_.text.tieWordEmbeddings);
  LMCommon::WeightMap renamed;
  for (auto& [key, value] : weights) {
    std::string name = key;
    if (name.find("vision_tower") == std::string::npos) replaceAll(name, "visual", "vision_tower");
    if (name.find("language_model") == std::string::npos) {
      replaceAll(name, "model", "language_model.model");
      replaceAll(name, "lm_head", "language_model.lm_head");
    }
    // Two source keys can end up with the same new name; failing here keeps one tensor from being
    // silently dropped.
    if (!renamed.emplace(name, std::move(value)).second)
      throw VLMError::processing("Two weights of the checkpoint are both named " + name + " once renamed");
  }
  return sanitizeVisionWeights(std::move(renamed));
}

namespace {

// The closing 4 is the number of patch rows per tower row, fixed for this family to match the
// group size its vision model checks and not derived from the configured merge size.
QwenVLFamilyModel::Settings qwen2VLSettings(const Qwen2VLConfiguration& c) {
  c.visionConfiguration.validate();
  return {Qwen2VLLanguage::TextSettings::of(c.textConfiguration),
          Qwen2VLLanguage::StateKeys::qwen2VL(),
          c.baseConfiguration.imageTokenId,
          c.baseConfiguration.videoTokenId,
          c.visionConfiguration.spatialMergeSize,
          c.baseConfiguration.vocabularySize,
          4};
}

QwenVLFamilyModel::Settings qwen25VLSettings(const Qwen25VLConfiguration& c) {
  c.visionConfiguration.validate();
  // Here the merge unit follows the configuration: a merge size of 2 gives 2 * 2 = 4 patches per
  // output row.
  const std::int64_t m = c.visionConfiguration.spatialMergeSize;
  return {Qwen2VLLanguage::TextSettings::of(c.textConfiguration),
          Qwen2VLLanguage::StateKeys::qwen25VL(),
          c.baseConfiguration.imageTokenId,
          c.baseConfiguration.videoTokenId,
          m,
          c.baseConfiguration.vocabularySize,
          m * m};
}

}  // namespace

Qwen2VL::Qwen2VL(const Qwen2VLConfiguration& configuration)
    : QwenVLFamilyModel(qwen2VLSettings(configuration),
                        std::make_shared<Qwen2VLVision::VisionModel>(configuration.visionConfiguration),
                        [](const arrays::nn::Module& tower, const Array& pixels, const std::vector<THW>& grids) {
                          // The cast holds because the tower passed in the same call is built as
                          // exactly this type.
                          return static_cast<const Qwen2VLVision::VisionModel&>(tower)(pixels, grids);
                        }),
      configuration_(configuration) {}

Qwen25VL::Qwen25VL(const Qwen25VLConfiguration& configuration)
    : QwenVLFamilyModel(qwen25VLSettings(configuration),
                        std::make_shared<Qwen25VLVision::VisionModel>(configuration.visionConfiguration),
                        [](const arrays::nn::Module& tower, const Array& pixels, const std::vector<THW>& grids) {
                          return static_cast<const Qwen25VLVision::VisionModel&>(tower)(pixels, grids);
                        }),
      configuration_(configuration) {}

std::optional<LMInput> Qwen25VL::inputAfterPrefix(const LMInput& input, std::int64_t prefixLength) const {
  return QwenVL::inputAfterPrefix(input, prefixLength, configuration_.baseConfiguration.imageTokenId,
                                  configuration_.baseConfiguration.videoTokenId,
                                  configuration_.visionConfiguration.spatialMergeSize);
}

}  // namespace LMVision
