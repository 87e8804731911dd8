/*
 * Joins a vision tower and a text decoder: picture features replace the embeddings of placeholder
 * tokens, and the decoder runs over the result. prepare takes in a prompt, in one pass or in
 * windows, and callAsFunction runs the decoder on tokens alone. The two are linked by the cache
 * and by a rotary delta in the state, the gap between a token's cache offset and its position,
 * which arises because a picture can take up fewer positions than tokens. A filled cache therefore
 * has to travel with its state. sanitize renames loaded weights to fit the children built in the
 * constructor.
 */
#include <LMVision/families/glmocr/GlmOcrModel.hpp>

#include <LMVision/FeatureRows.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <limits>

namespace LMVision {

using arrays::Array;
using arrays::Dtype;
using LMCommon::LMInput;
using LMCommon::LMOutput;
using LMCommon::THW;

namespace {

const std::string glmOcrModelName = "GlmOcr";

// Flattening first lets a scalar and a [1, 1] delta read alike. The array must hold at least one
// element.
std::int64_t glmFirstValue(const Array& a) {
  return arrays::contiguous(arrays::astype(arrays::reshape(a, {-1}), Dtype::Int64)).toVector<std::int64_t>()[0];
}

std::vector<std::int64_t> glmTokenValues(const Array& ids) {
  return arrays::contiguous(arrays::astype(arrays::reshape(ids, {-1}), Dtype::Int64)).toVector<std::int64_t>();
}

// The search resumes after the inserted text, so a replacement that contains the searched text,
// such as "lm_head" to "language_model.lm_head", is not expanded again. The searched text must not
// be empty.
void glmReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Positions are counted in 64 bits and narrowed here, so one that is too large throws instead of
// wrapping.
std::int32_t glmPosition(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw VLMError::processing("Position " + std::to_string(value) + " does not fit in 32 bits");
  return static_cast<std::int32_t>(value);
}

// A channels-first convolution weight turned channels last.
Array glmChannelsLast(const Array& value) {
  // The layout is judged from the shape alone: equal second and third sizes, neither above the
  // first, count as already channels last. (1024, 3, 14, 14) becomes (1024, 14, 14, 3), which a
  // second run leaves as it is. With five axes the test looks at the third and fourth sizes
  // instead.
  const auto& s = value.shape();
  if (s.size() == 4 && !(s[0] >= s[1] && s[0] >= s[2] && s[1] == s[2])) return arrays::transpose(value, {0, 2, 3, 1});
  if (s.size() == 5 && !(s[0] >= s[2] && s[0] >= s[3] && s[2] == s[3]))
    return arrays::transpose(value, {0, 2, 3, 4, 1});
  return value;
}

}  // namespace

// The child names are the prefixes that sanitize writes into the weight names, so both must change
// together.
GlmOcr::GlmOcr(const GlmOcrConfiguration& configuration) : configuration_(configuration) {
  setChild("vision_tower", std::make_shared<GlmOcrVision::VisionModel>(configuration.visionConfiguration));
  setChild("language_model", std::make_shared<GlmOcrLanguage::LanguageModel>(configuration.textConfiguration));
}

const GlmOcrLanguage::LanguageModel& GlmOcr::languageModel() const {
  return static_cast<const GlmOcrLanguage::LanguageModel&>(*child("language_model"));
}

const GlmOcrVision::VisionModel& GlmOcr::visionModel() const {
  return static_cast<const GlmOcrVision::VisionModel&>(*child("vision_tower"));
}

// Offers the decoder layers only; the vision tower's are not included.
std::vector<std::shared_ptr<arrays::nn::Module>> GlmOcr::loraLayers() const {
  return languageModel().model().children("layers");
}

// Returns positions [3, B, L] and the delta that, added to an index within ids, gives the position
// following the last token. Example from start 0 with a merge size of 2: two text tokens, a 1×4×6
// grid and one text token make L = 9. Text takes 0 and 1, the six image tokens share base 2 with
// heights 2–3 and widths 2–4, and the last text token takes 5, so the delta is 6 − 9 = −3.
std::pair<Array, std::int64_t> GlmOcr::ropeIndex(const Array& ids, const std::vector<THW>& grids,
                                                 std::int64_t start) const {
  const std::int64_t B = ids.dim(0), L = ids.dim(1);
  if (grids.empty()) {
    const Array row = arrays::reshape(arrays::arange(static_cast<double>(glmPosition(start)),
                                                     static_cast<double>(glmPosition(start + L)), 1.0, Dtype::Int32),
                                      {1, L});
    return {arrays::contiguous(arrays::broadcastTo(arrays::expandDims(arrays::broadcastTo(row, {B, L}), 0), {3, B, L})),
            start};
  }
  if (B != 1) throw VLMError::processing("Pictures are taken with one prompt row, not " + std::to_string(B));
  const std::vector<std::int64_t> tokens = glmTokenValues(ids);
  const std::int64_t imageToken = configuration_.baseConfiguration.imageTokenId();
  const std::int64_t m = configuration_.visionConfiguration.spatialMergeSize;
  std::vector<std::int32_t> T, H, W;
  T.reserve(static_cast<std::size_t>(L));
  H.reserve(static_cast<std::size_t>(L));
  W.reserve(static_cast<std::size_t>(L));
  // Text advances all three streams together; last is the highest position used so far and is
  // updated for the caller.
  auto text = [&](std::int64_t count, std::int64_t& last) {
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int32_t p = glmPosition(++last);
      T.push_back(p);
      H.push_back(p);
      W.push_back(p);
    }
  };
  std::int64_t cursor = 0, last = start - 1;
  std::size_t image = 0;
  for (; image < grids.size(); ++image) {
    // The search begins after the previous picture's tokens, so pictures that directly follow one
    // another are told apart by their counts.
    const auto found = std::find(tokens.begin() + cursor, tokens.end(), imageToken);
    if (found == tokens.end()) break;
    const std::int64_t at = found - tokens.begin();
    text(at - cursor, last);
    const THW& g = grids[image];
    const std::int64_t gh = g.h / m, gw = g.w / m, count = g.t * gh * gw;
    if (at + count > L)
      throw VLMError::processing("Picture " + std::to_string(image + 1) + " needs " + std::to_string(count) +
                                 " image tokens but the prompt holds " + std::to_string(L - at) + " from there");
    // The loops below give out positions row by row without looking at the tokens, so the run must
    // be unbroken.
    for (std::int64_t i = 0; i < count; ++i)
      if (tokens[static_cast<std::size_t>(at + i)] != imageToken)
        throw VLMError::processing("Picture " + std::to_string(image + 1) + " needs " + std::to_string(count) +
                                   " image tokens in a row but the prompt holds " + std::to_string(i));
    const std::int64_t base = last + 1;
    for (std::int64_t ti = 0; ti < g.t; ++ti)
      for (std::int64_t hi = 0; hi < gh; ++hi)
        for (std::int64_t wi = 0; wi < gw; ++wi) {
          T.push_back(glmPosition(base + ti));
          H.push_back(glmPosition(base + hi));
          W.push_back(glmPosition(base + wi));
        }
    // The next token goes past the longest side of the grid, so its position exceeds those of the
    // picture in all three streams. Base 2 with sides 1, 2 and 3 gives last = 4.
    last = base + std::max({g.t, gh, gw}) - 1;
    cursor = at + count;
  }
  // Running out of image tokens ends the loop early, and the pictures placed so far are reported
  // here.
  if (image != grids.size())
    throw VLMError::processing("The prompt holds image tokens for " + std::to_string(image) + " pictures but " +
                               std::to_string(grids.size()) + " grids were given");
  text(L - cursor, last);
  std::vector<std::int32_t> all;
  all.reserve(static_cast<std::size_t>(3 * L));
  for (const auto* stream : {&T, &H, &W}) all.insert(all.end(), stream->begin(), stream->end());
  return {Array(all, {3, 1, L}), last + 1 - L};
}

// Finds the indices whose embeddings the tower's rows replace. Comparing the count with the grids
// needs no tower run, so a mismatch throws before the costly work.
std::vector<std::int32_t> GlmOcr::placeholderSlots(const Array& ids, const std::vector<THW>& grids) const {
  const std::vector<std::int64_t> tokens = glmTokenValues(ids);
  const std::int64_t image = configuration_.baseConfiguration.imageTokenId();
  const std::int64_t video = configuration_.baseConfiguration.videoTokenId();
  std::vector<std::int32_t> slots;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] == image || tokens[i] == video) slots.push_back(static_cast<std::int32_t>(i));
  // The features a grid list gives, known before the tower runs.
  const std::int64_t m = configuration_.visionConfiguration.spatialMergeSize;
  std::int64_t features = 0;
  // Each m × m block of patches gives one feature: a 1×4×6 grid with m = 2 gives 24 / 4 = 6.
  for (const THW& g : grids) features += g.t * g.h * g.w / (m * m);
  if (static_cast<std::int64_t>(slots.size()) != features)
    throw VLMError::processing("The prompt holds " + std::to_string(slots.size()) +
                               " image placeholder tokens but its pictures give " + std::to_string(features) +
                               " features");
  return slots;
}

// Works on a single prompt row, since the embeddings are reshaped to [L, hidden]. In prepare,
// ropeIndex has already refused a larger batch with pictures. Placeholder tokens are embedded like
// the others and their rows are then replaced.
Array GlmOcr::mergedEmbeddings(const Array& ids, const Array& pixels, const std::vector<THW>& grids) const {
  const std::vector<std::int32_t> slots = placeholderSlots(ids, grids);
  Array embeddings = languageModel().model().embed(ids);
  if (embeddings.ndim() == 2) embeddings = arrays::expandDims(embeddings, 0);
  const Array rows = visionModel()(arrays::astype(pixels, visionModel().patchWeightType()), grids);
  // Every row of the flattened embeddings, with the slots taken from the tower.
  const std::int64_t L = embeddings.dim(1), hidden = embeddings.dim(2);
  return arrays::expandDims(
      placeFeatureRows(arrays::reshape(embeddings, {L, hidden}), arrays::astype(rows, embeddings.dtype()), slots), 0);
}

// Works out where the new tokens start, then takes one of two paths. The one-pass path lets the
// language model pick positions from the state, while the windowed path slices them itself. Both
// return a fresh state with the delta for the next call.
LMCommon::PrepareResult GlmOcr::prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                                        const LMCommon::PrefillParameters& prefill) {
  Array ids = input.text.tokens;
  if (ids.ndim() == 1) ids = arrays::expandDims(ids, 0);
  const std::int64_t B = ids.dim(0), L = ids.dim(1);
  const std::int64_t h0 = cache.empty() ? 0 : cache.front()->offset();
  std::int64_t start = 0;
  if (h0 > 0) {
    if (B != 1) throw LMCommon::ContinuationStateError::unsupportedBatchContinuation(glmOcrModelName);
    const std::optional<Array> delta = state ? state->get(GlmOcrLanguage::ropeDeltasKey()) : std::nullopt;
    if (!delta)
      throw LMCommon::ContinuationStateError::missingState(glmOcrModelName, GlmOcrLanguage::ropeDeltasKey().id);
    // The new tokens continue from the rotary position, not the cache length: 100 cached tokens
    // and a delta of −4 start at 96.
    start = h0 + glmFirstValue(*delta);
  }
  // Without a step size windows hold 512 tokens; zero or negative sizes are raised to 1.
  const std::int64_t step = prefill.stepSize ? std::max<std::int64_t>(1, *prefill.stepSize) : 512;
  Caches* caches = cache.empty() ? nullptr : &cache;
  const bool pictures = input.image && input.image->frames && !input.image->frames->empty();
  const std::vector<THW> grids = pictures ? *input.image->frames : std::vector<THW>();

  // A larger batch goes through here whole, as does a prompt on an unfilled cache that fits in one
  // step. A single non-empty row on a filled cache takes the windowed path whatever its length.
  if (B != 1 || L < 1 || (h0 == 0 && step >= L)) {
    std::optional<Array> positions;
    std::int64_t delta = 0;
    Array embeddings;
    if (pictures) {
      (void)placeholderSlots(ids, grids);
      std::tie(positions, delta) = ropeIndex(ids, grids, 0);
      embeddings = mergedEmbeddings(ids, input.image->pixels, grids);
    } else {
      embeddings = languageModel().model().embed(ids);
    }
    LMOutput::State s;
    // This table begins at cache offset 0, so the language model can slice it by offset for this
    // call. Later tokens lie past its end and use the delta.
    if (positions) s.set(GlmOcrLanguage::precomputedPositionIdsKey(), positions);
    s.set(GlmOcrLanguage::ropeDeltasKey(),
          std::optional<Array>(Array::scalar(static_cast<double>(delta), Dtype::Int32)));
    LMOutput out = languageModel()(std::nullopt, caches, std::move(s), embeddings, std::nullopt);
    if (prefill.progress) prefill.progress(embeddings.dim(1), embeddings.dim(1));
    return LMCommon::PrepareResult::logits(std::move(out));
  }

  if (pictures) (void)placeholderSlots(ids, grids);
  const auto [positions, delta] = ropeIndex(ids, grids, start);
  // The tower runs once for the whole prompt, and the windows slice its merged result. Text alone
  // is embedded window by window.
  const std::optional<Array> merged =
      pictures ? std::optional<Array>(mergedEmbeddings(ids, input.image->pixels, grids)) : std::nullopt;
  // s and e count from the first new token, not from the start of the cache, which is why the
  // positions are passed in directly.
  auto window = [&](std::int64_t s, std::int64_t e) {
    const Array h =
        merged ? arrays::sliceAxis(*merged, 1, s, e) : languageModel().model().embed(arrays::sliceAxis(ids, 1, s, e));
    return languageModel().logits(
        languageModel().model()(std::nullopt, caches, h, arrays::sliceAxis(positions, 2, s, e)));
  };
  Array logits = chunkedPrefill(L, cache, prefill, window);
  LMOutput::State s;
  // ropeIndex counts its delta from the first new token, while later calls add it to the full
  // cache offset, so h0 is taken off. With h0 = 100, start 96 and 20 text tokens the delta is 96,
  // and −4 is stored; the next token, at offset 120, gets 116.
  s.set(GlmOcrLanguage::ropeDeltasKey(),
        std::optional<Array>(Array::scalar(static_cast<double>(delta - h0), Dtype::Int32)));
  return LMCommon::PrepareResult::logits(LMOutput(std::move(logits), std::move(s)));
}

LMOutput GlmOcr::callAsFunction(const LMInput::Text& input, Caches* cache,
                                const std::optional<LMOutput::State>& state) {
  // Without the delta, the language model could fall back to plain cache offsets and misplace
  // tokens after a picture, so a filled cache without it is refused.
  const bool warm = cache && !cache->empty() && cache->front()->offset() != 0;
  if (warm && !(state && state->get(GlmOcrLanguage::ropeDeltasKey())))
    throw LMCommon::ContinuationStateError::missingState(glmOcrModelName, GlmOcrLanguage::ropeDeltasKey().id);
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  return languageModel()(tokens, cache && !cache->empty() ? cache : nullptr, state, std::nullopt, std::nullopt);
}

// Passes no state, so the positions are the plain cache offsets.
Array GlmOcr::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return languageModel()(tokens, cache && !cache->empty() ? cache : nullptr, std::nullopt, std::nullopt, std::nullopt)
      .logits;
}

// The renames run in order, and the later tests look at the new name. "model.visual.x" becomes
// "vision_tower.x", "model.language_model.x" becomes "language_model.model.x", and
// "lm_head.weight" becomes "language_model.lm_head.weight". Names already in the target form pass
// unchanged.
LMCommon::WeightMap GlmOcr::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.textConfiguration.tieWordEmbeddings());
  const std::string pastLast = "layers." + std::to_string(configuration_.textConfiguration.hiddenLayers) + ".";
  LMCommon::WeightMap out;
  for (auto& [key, value] : weights) {
    std::string name = key;
    if (name.find("visual") != std::string::npos && name.find("vision_tower") == std::string::npos) {
      glmReplaceAll(name, "model.", "");
      glmReplaceAll(name, "visual", "vision_tower");
    }
    if (name.find("model.language_model") != std::string::npos)
      glmReplaceAll(name, "model.language_model", "language_model.model");
    if (name.find("lm_head") != std::string::npos && name.rfind("language_model", 0) != 0)
      glmReplaceAll(name, "lm_head", "language_model.lm_head");
    // Layers count from 0, so with 16 layers this drops "layers.16.", for which no decoder layer
    // is built. The closing dot keeps a count of 1 from matching "layers.10.".
    if (name.find(pastLast) != std::string::npos) continue;
    if (name.find("position_id") != std::string::npos) continue;
    if (name.find("patch_embed.proj.weight") != std::string::npos ||
        name.find("downsample.weight") != std::string::npos)
      value = glmChannelsLast(value);
    // If two keys end up with the same name, the later one replaces the earlier.
    out.insert_or_assign(name, std::move(value));
  }
  return out;
}

}  // namespace LMVision
