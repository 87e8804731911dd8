/*
 * Joins the vision tower and the text decoder, and chooses how a prompt is run. A short prompt on
 * a cold cache, or a batch, goes through the decoder in one call; a long single row, or one that
 * continues a cached prefix, is indexed as a whole and then run window by window. Either way the
 * state returned goes with the cache, because later steps derive their positions from its rope
 * delta plus the cache offset. Weight loading maps checkpoint keys onto the child names set in the
 * constructor.
 */
#include <LMVision/families/qwenvl/Qwen3VLModel.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/families/qwenvl/Qwen3VLRopeIndex.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>

namespace LMVision {

using arrays::Array;
using LMCommon::LMInput;
using LMCommon::LMOutput;
using LMCommon::THW;

namespace {

const std::string modelName = "Qwen3VL";

Qwen3VLLanguage::VisionTokens visionTokensOf(const Qwen3VLConfiguration& c) {
  return {c.imageTokenIndex(), c.videoTokenIndex(), c.visionStartTokenId(), c.visionConfiguration.spatialMergeSize};
}

// Flattens first, so the delta may have any shape, but it needs at least one element. Only the
// first is read, which suffices because a continued prompt has one row.
std::int64_t firstValue(const Array& a) {
  return arrays::contiguous(arrays::astype(arrays::reshape(a, {-1}), arrays::Dtype::Int64)).toVector<std::int64_t>()[0];
}

// Reports whether it replaced anything, so that sanitize can try the next pattern when the first
// is absent.
bool replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

}  // namespace

Qwen3VLError Qwen3VLError::featureTokenMismatch(std::int64_t expected, std::int64_t actual) {
  return Qwen3VLError(Kind::featureTokenMismatch, expected, actual,
                      "The prompt holds " + std::to_string(expected) +
                          " image and video placeholder tokens but its pictures and videos give " +
                          std::to_string(actual) + " feature rows");
}

// Accessors and sanitize depend on these two names; the casts in the accessors are unchecked and
// rely on the types registered here.
Qwen3VL::Qwen3VL(const Qwen3VLConfiguration& configuration) : configuration_(configuration) {
  setChild("vision_tower", std::make_shared<Qwen3VLVision::VisionModel>(configuration.visionConfiguration));
  setChild("language_model", std::make_shared<Qwen3VLLanguage::LanguageModel>(configuration.textConfiguration,
                                                                              visionTokensOf(configuration)));
}

const Qwen3VLLanguage::LanguageModel& Qwen3VL::languageModel() const {
  return static_cast<const Qwen3VLLanguage::LanguageModel&>(*child("language_model"));
}

const Qwen3VLVision::VisionModel& Qwen3VL::visionModel() const {
  return static_cast<const Qwen3VLVision::VisionModel&>(*child("vision_tower"));
}

std::vector<std::shared_ptr<arrays::nn::Module>> Qwen3VL::loraLayers() const {
  return languageModel().model().children("layers");
}

std::optional<LMCommon::ReasoningConfig> Qwen3VL::reasoningConfig() const {
  return LMCommon::ReasoningConfig::thinkTagsWithEnableThinking();
}

// Without pictures the merged embeddings stay unset, and callers have to embed the tokens
// themselves or leave that to the decoder.
Qwen3VL::Embeddings Qwen3VL::inputEmbeddings(const LMInput& input, const Array& tokens) const {
  Embeddings out = collectQwen3VLPictures(input, visionModel());
  if (!out.hasPictures()) return out;
  mergeQwen3VLPictures(out, tokens, languageModel().model().embed(tokens), visionModel(),
                       {configuration_.imageTokenIndex(), configuration_.videoTokenIndex(),
                        configuration_.visionConfiguration.spatialMergeSize});
  if (out.mismatch) throw Qwen3VLError::featureTokenMismatch(out.mismatch->first, out.mismatch->second);
  return out;
}

LMCommon::PrepareResult Qwen3VL::prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                                         const LMCommon::PrefillParameters& prefill) {
  Array tokens = input.text.tokens;
  if (tokens.ndim() == 1) tokens = arrays::expandDims(tokens, 0);
  const std::int64_t B = tokens.dim(0), L = tokens.dim(-1);
  const std::int64_t offset = cache.empty() ? 0 : cache.front()->offset();
  bool continuing = false;
  std::int64_t positionOffset = 0;
  if (offset > 0) {
    // Only one position offset is carried through the windows, so several rows with deltas of
    // their own cannot be continued.
    if (B > 1) throw LMCommon::ContinuationStateError::unsupportedBatchContinuation(modelName);
    const std::optional<Array> delta = state ? state->get(Qwen3VLLanguage::ropeDeltasKey()) : std::nullopt;
    if (!delta) throw LMCommon::ContinuationStateError::missingState(modelName, Qwen3VLLanguage::ropeDeltasKey().id);
    continuing = true;
    // The first position after the prefix: 10 cached tokens with a delta of -3 continue at 7.
    positionOffset = firstValue(*delta) + offset;
  }
  // A requested step below 1 is raised to 1; without a request it is 512.
  const std::int64_t step = prefill.stepSize ? std::max<std::int64_t>(1, *prefill.stepSize) : 512;
  Caches* caches = cache.empty() ? nullptr : &cache;

  // With the default step a cold prompt of 512 tokens runs in one pass and one of 513 in windows.
  // A continued row takes the window path even when short, since only that path applies the
  // position offset.
  if (B != 1 || L < 1 || (!continuing && step >= L)) {
    Embeddings e = inputEmbeddings(input, tokens);
    Qwen3VLLanguage::LanguageModel::Call call;
    call.inputIds = tokens;
    call.inputEmbeddings = e.merged;
    call.deepstack = {e.visualPositions, e.deepstack};
    call.pixelValues = e.pixels.has_value();
    call.imageGrids = e.imageGrids;
    call.videoGrids = e.videoGrids;
    LMOutput out = languageModel()(call, caches, std::move(state));
    if (prefill.progress) prefill.progress(L, L);
    return LMCommon::PrepareResult::logits(std::move(out));
  }

  const Embeddings e = inputEmbeddings(input, tokens);
  // Indexed over the whole prompt, because a picture's positions may span a window border; each
  // window then takes its slice.
  const RopeIndex index = qwen3VLRopeIndex(
      tokens, e.imageGrids, e.videoGrids, configuration_.visionConfiguration.spatialMergeSize,
      {configuration_.imageTokenIndex(), configuration_.videoTokenIndex(), configuration_.visionStartTokenId()},
      std::nullopt, positionOffset);
  // Shared by all windows and only ever moved forward, so the windows must arrive in ascending
  // order and the placeholder positions must be sorted.
  std::size_t cursor = 0;
  auto window = [&](std::int64_t a, std::int64_t b) {
    const Array h = e.merged ? arrays::sliceAxis(*e.merged, 1, a, b)
                             : languageModel().model().embed(arrays::sliceAxis(tokens, 1, a, b));
    Qwen3VLLanguage::Deepstack deepstack;
    const std::size_t from = cursor;
    // Positions are made relative to the window. With placeholders at 510 to 515 and a border at
    // 512, the first window takes rows 0 and 1 at 510 and 511, and the next takes rows 2 to 5 at 0
    // to 3. One row per batch makes flat positions equal to column numbers.
    while (cursor < e.visualPositions.size() && e.visualPositions[cursor] < b)
      deepstack.positions.push_back(e.visualPositions[cursor++] - a);
    // A window without placeholders passes an empty deepstack, so nothing is added to its layers.
    if (cursor > from)
      for (const Array& rows : e.deepstack)
        deepstack.rows.push_back(
            arrays::sliceAxis(rows, 0, static_cast<std::int64_t>(from), static_cast<std::int64_t>(cursor)));
    return languageModel().logits(h, caches, arrays::sliceAxis(index.positionIds, 2, a, b), deepstack);
  };
  Array logits = chunkedPrefill(L, cache, prefill, window);
  LMOutput::State s;
  // Uses the offset read on entry, before the windows ran. The index delta counts from the
  // prompt's own start, so the prefix length is taken off: 5 for the prompt after 10 cached tokens
  // is stored as -5, and 15 - 5 gives position 10 next.
  s.set(Qwen3VLLanguage::ropeDeltasKey(),
        std::optional<Array>(
            arrays::subtract(index.ropeDeltas, Array::scalar(static_cast<double>(offset), arrays::Dtype::Int32))));
  return LMCommon::PrepareResult::logits(LMOutput(std::move(logits), std::move(s)));
}

LMOutput Qwen3VL::callAsFunction(const LMInput::Text& input, Caches* cache,
                                 const std::optional<LMOutput::State>& state) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  // A cache list that is null, empty or still at offset 0 counts as cold and needs no delta.
  const bool warm = cache && !cache->empty() && cache->front()->offset() != 0;
  const std::optional<Array> deltas = state ? state->get(Qwen3VLLanguage::ropeDeltasKey()) : std::nullopt;
  if (warm && !deltas)
    throw LMCommon::ContinuationStateError::missingState(modelName, Qwen3VLLanguage::ropeDeltasKey().id);
  Qwen3VLLanguage::LanguageModel::Call call;
  call.inputIds = tokens;
  return languageModel()(call, cache && !cache->empty() ? cache : nullptr, state);
}

// The returned state is dropped here, so a caller that wants to go on with the rope delta needs
// the overload that takes and returns state.
Array Qwen3VL::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  Qwen3VLLanguage::LanguageModel::Call call;
  call.inputIds = tokens;
  return languageModel()(call, cache && !cache->empty() ? cache : nullptr, std::nullopt).logits;
}

LMCommon::WeightMap Qwen3VL::sanitize(LMCommon::WeightMap weights) const {
  // Only a value equal to false keeps the separate head.
  const bool untied = configuration_.textConfiguration._tieWordEmbeddings == false;
  LMCommon::WeightMap renamed;
  for (auto& [key, value] : weights) {
    std::string name = key;
    // The outer test keeps an already renamed "language_model.lm_head.weight" from getting its
    // prefix twice, as it contains "model". A bare "lm_head.weight" does not, and is moved under
    // the decoder.
    if (name.find("model") != std::string::npos) {
      if (!replaceFirst(name, "model.visual", "vision_tower"))
        replaceFirst(name, "model.language_model", "language_model.model");
    } else {
      replaceFirst(name, "lm_head", "language_model.lm_head");
    }
    // Has to follow the renaming, which supplies the dot before "lm_head".
    if (!untied && name.find(".lm_head") != std::string::npos) continue;
    renamed.insert_or_assign(name, std::move(value));
  }
  return Qwen3VLVision::sanitizeWeights(std::move(renamed), configuration_.visionConfiguration);
}

}  // namespace LMVision
