/*
 * Joins the vision tower and the routed-expert decoder into one model and keeps the rotary
 * positions in step with the KV cache. Preparing a prompt gathers its pictures, merges the tower's
 * rows into the token embeddings, numbers the positions and runs the decoder once over the whole
 * prompt. The numbering leaves a rope delta in the returned state, and a later call on a warm
 * cache needs that delta to place its tokens, so state and cache must travel together. Weight
 * loading renames checkpoint keys to the child names the constructor registers.
 */
#include <LMVision/families/qwenvl/Qwen3VLMoEModel.hpp>

#include <LMVision/families/qwenvl/Qwen3VLRopeIndex.hpp>

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision {

using arrays::Array;
using arrays::Dtype;
using LMCommon::LMInput;
using LMCommon::LMOutput;

namespace {

const std::string moeModelName = "Qwen3VLMoE";

// Hands back its argument so that validation can sit in the constructor's initialiser list: a bad
// configuration throws before the member is copied or a child is built.
const Qwen3VLMoEConfiguration& moeValidated(const Qwen3VLMoEConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

// The search resumes behind the inserted text. Since "lm_head" becomes "language_model.lm_head",
// which contains the pattern again, restarting at the match would never end.
void moeReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Positions continuing a cached prefix: offset + delta + 0, 1, ... on all
// three streams.
Array continuationPositions(const Array& deltas, std::int64_t offset, std::int64_t B, std::int64_t L) {
  // With 10 cached tokens and a delta of -3 the first new token gets position 7, the next 8. The
  // reshape to [B, 1] gives each row its own delta.
  Array d = arrays::add(arrays::reshape(arrays::astype(deltas, Dtype::Int32), {-1, 1}),
                        Array::scalar(static_cast<double>(offset), Dtype::Int32));
  // A single stored delta serves every row of a larger batch.
  if (d.dim(0) == 1 && B > 1) d = arrays::broadcastTo(d, {B, 1});
  const Array row = arrays::add(arrays::broadcastTo(arrays::arange(0, L, 1, Dtype::Int32), {B, L}), d);
  // New tokens here are plain text, so the three position streams share the same numbers; the
  // result is [3, B, L].
  return arrays::contiguous(arrays::broadcastTo(arrays::expandDims(row, 0), {3, B, L}));
}

}  // namespace

Qwen3VLMoEError Qwen3VLMoEError::featureTokenMismatch(std::int64_t expected, std::int64_t actual) {
  return Qwen3VLMoEError(expected, actual,
                         "The prompt holds " + std::to_string(expected) +
                             " image and video placeholder tokens but its pictures and videos give " +
                             std::to_string(actual) + " feature rows");
}

// The child names are a contract: the accessors look them up and sanitize writes weight keys
// beneath them, so a rename has to happen in all three places.
Qwen3VLMoE::Qwen3VLMoE(const Qwen3VLMoEConfiguration& configuration) : configuration_(moeValidated(configuration)) {
  setChild("vision_tower", std::make_shared<Qwen3VLVision::VisionModel>(configuration_.visionConfiguration));
  setChild("language_model", std::make_shared<Qwen3VLMoELanguage::LanguageModel>(configuration_.textConfiguration));
}

// The cast is unchecked and relies on the constructor having registered exactly this type under
// this name.
const Qwen3VLMoELanguage::LanguageModel& Qwen3VLMoE::languageModel() const {
  return static_cast<const Qwen3VLMoELanguage::LanguageModel&>(*child("language_model"));
}

const Qwen3VLVision::VisionModel& Qwen3VLMoE::visionModel() const {
  return static_cast<const Qwen3VLVision::VisionModel&>(*child("vision_tower"));
}

// Offers only the decoder's layers for adapters; the tower's are not in the list.
std::vector<std::shared_ptr<arrays::nn::Module>> Qwen3VLMoE::loraLayers() const {
  return languageModel().model().children("layers");
}

std::optional<LMCommon::ReasoningConfig> Qwen3VLMoE::reasoningConfig() const {
  return LMCommon::QwenReasoningProtocol::tagged();
}

LMCommon::PrepareResult Qwen3VLMoE::prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                                            const LMCommon::PrefillParameters& prefill) {
  Array tokens = input.text.tokens;
  if (tokens.ndim() == 1) tokens = arrays::expandDims(tokens, 0);
  const std::int64_t B = tokens.dim(0), L = tokens.dim(-1);
  // An empty cache list becomes a null pointer, and the offset is then 0 without touching front().
  Caches* caches = cache.empty() ? nullptr : &cache;
  LMOutput::State current = state ? std::move(*state) : LMOutput::State();
  // Read before the key is cleared further down, because the branch for pictures after a prefix
  // still needs the old delta.
  const std::optional<Array> stored = current.get(Qwen3VLMoELanguage::ropeDeltasKey());
  const std::int64_t offset = caches ? cache.front()->offset() : 0;

  Qwen3VLPictureEmbeddings pictures = collectQwen3VLPictures(input, visionModel());
  // A restored prefix without its deltas would be attended with positions
  // counted from 0.
  if (offset != 0 && !stored)
    throw LMCommon::ContinuationStateError::missingState(moeModelName, Qwen3VLMoELanguage::ropeDeltasKey().id);
  // That case reads a single delta to find where numbering starts, so it can serve one row only.
  if (offset != 0 && pictures.pixels && B != 1)
    throw LMCommon::ContinuationStateError::unsupportedBatchContinuation(moeModelName);
  const Qwen3VLTokenIds ids{configuration_.imageTokenIndex(), configuration_.videoTokenIndex(),
                            configuration_.visionStartTokenId()};
  if (pictures.hasPictures()) {
    // A count mismatch comes back in a field instead of as an exception, so it has to be tested
    // before the merged embeddings are used.
    mergeQwen3VLPictures(pictures, tokens, languageModel().model().embed(tokens), visionModel(),
                         {ids.image, ids.video, configuration_.visionConfiguration.spatialMergeSize});
    if (pictures.mismatch)
      throw Qwen3VLMoEError::featureTokenMismatch(pictures.mismatch->first, pictures.mismatch->second);
  }
  if (pictures.pixels) current.set(Qwen3VLMoELanguage::ropeDeltasKey(), std::optional<Array>());

  Array positions;
  const std::int64_t merge = configuration_.visionConfiguration.spatialMergeSize;
  // Three cases: text after a prefix counts on from the stored delta, pictures after a prefix need
  // a new index starting at the prefix's end, and a cold cache is indexed from 0.
  if (offset != 0 && !pictures.pixels) {
    positions = continuationPositions(*stored, cache.back()->offset(), B, L);
  } else if (offset != 0) {
    // Pictures after a cached prefix: numbered on from where the prefix
    // ends, the deltas kept relative to the cache.
    const std::int64_t from =
        offset + arrays::astype(arrays::reshape(*stored, {-1}), Dtype::Int32).toVector<std::int32_t>().at(0);
    // With offset 10 and delta -3 numbering starts at 7. If 5 new tokens then reach position 9,
    // the index delta is 9 + 1 - 5 = 5.
    const RopeIndex index =
        qwen3VLRopeIndex(tokens, pictures.imageGrids, pictures.videoGrids, merge, ids, std::nullopt, from);
    positions = index.positionIds;
    // Subtracting the prefix length keeps the next step right: 5 - 10 = -5, and with 15 tokens
    // cached 15 - 5 = 10, the position after 9. Without it the prefix would be counted twice.
    current.set(Qwen3VLMoELanguage::ropeDeltasKey(),
                std::optional<Array>(arrays::subtract(arrays::astype(index.ropeDeltas, Dtype::Int32),
                                                      Array::scalar(static_cast<double>(offset), Dtype::Int32))));
  } else {
    const RopeIndex index =
        qwen3VLRopeIndex(tokens, pictures.imageGrids, pictures.videoGrids, merge, ids, std::nullopt, 0);
    positions = index.positionIds;
    current.set(Qwen3VLMoELanguage::ropeDeltasKey(), std::optional<Array>(index.ropeDeltas));
  }
  // Without pictures nothing was merged, so the plain token embeddings are used.
  Array h = pictures.merged ? *pictures.merged : languageModel().model().embed(tokens);
  Array logits = languageModel().logits(std::move(h), caches, positions, pictures.visualPositions, pictures.deepstack);
  if (prefill.progress) prefill.progress(L, L);
  return LMCommon::PrepareResult::logits(LMOutput(std::move(logits), std::move(current)));
}

// Runs text tokens only. On a warm cache the delta stays in the state unchanged, since the growing
// cache offset alone moves the positions on; on a cold one the delta is computed and stored for
// the next call.
LMOutput Qwen3VLMoE::callAsFunction(const LMInput::Text& input, Caches* cache,
                                    const std::optional<LMOutput::State>& state) {
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  const std::int64_t B = tokens.dim(0), L = tokens.dim(1);
  Caches* caches = cache && !cache->empty() ? cache : nullptr;
  LMOutput::State current = state ? *state : LMOutput::State();
  const std::optional<Array> stored = current.get(Qwen3VLMoELanguage::ropeDeltasKey());
  const std::int64_t offset = caches ? caches->front()->offset() : 0;
  if (offset != 0 && !stored)
    throw LMCommon::ContinuationStateError::missingState(moeModelName, Qwen3VLMoELanguage::ropeDeltasKey().id);
  Array positions;
  if (offset != 0) {
    positions = continuationPositions(*stored, caches->back()->offset(), B, L);
  } else {
    const RopeIndex index = qwen3VLRopeIndex(
        tokens, std::nullopt, std::nullopt, configuration_.visionConfiguration.spatialMergeSize,
        {configuration_.imageTokenIndex(), configuration_.videoTokenIndex(), configuration_.visionStartTokenId()},
        std::nullopt, 0);
    positions = index.positionIds;
    current.set(Qwen3VLMoELanguage::ropeDeltasKey(), std::optional<Array>(index.ropeDeltas));
  }
  Array logits = languageModel().logits(languageModel().model().embed(tokens), caches, positions, {}, {});
  return LMOutput(std::move(logits), std::move(current));
}

// Passes no state and discards the returned one, so a cache that already holds tokens makes this
// overload throw the missing-state error.
Array Qwen3VLMoE::callAsFunction(const Array& inputs, Caches* cache) {
  return callAsFunction(LMInput::Text(inputs), cache, std::nullopt).logits;
}

// Keys already in the module's naming pass the loop unchanged, apart from a tied head, which is
// dropped. If two keys end up with the same name, the one visited last wins.
LMCommon::WeightMap Qwen3VLMoE::sanitize(LMCommon::WeightMap weights) const {
  const bool tied = configuration_.textConfiguration.tieWordEmbeddings;
  LMCommon::WeightMap out;
  for (auto& [key, original] : weights) {
    std::string name = key;
    // The specific prefixes are tested before the bare "model.", which would otherwise put tower
    // keys under the decoder. "model.language_model.norm.weight" becomes
    // "language_model.model.norm.weight".
    if (name.find("model.visual") != std::string::npos)
      moeReplaceAll(name, "model.visual", "vision_tower");
    else if (name.find("model.language_model") != std::string::npos)
      moeReplaceAll(name, "model.language_model", "language_model.model");
    else if (name.starts_with("model."))
      name = "language_model." + name;
    else if (name.starts_with("lm_head."))
      moeReplaceAll(name, "lm_head", "language_model.lm_head");
    // Tested after renaming, because the leading dot only exists once "lm_head." has been moved
    // under "language_model.".
    if (tied && name.find(".lm_head.") != std::string::npos) continue;

    Array value = original;
    if (const auto at = name.find(".experts.gate_up_proj"); at != std::string::npos) {
      const std::string prefix = name.substr(0, at);
      // The last axis holds the gate half first, then the up half. A [4, 8, 12] tensor gives two
      // [4, 8, 6] slices, each transposed to [4, 6, 8]; a tensor that is not 3-D is split but
      // keeps its axis order.
      const std::int64_t width = value.dim(-1), half = width / 2;
      Array gate = arrays::sliceAxis(value, -1, 0, half), up = arrays::sliceAxis(value, -1, half, width);
      if (value.ndim() == 3) {
        gate = arrays::transpose(gate, {0, 2, 1});
        up = arrays::transpose(up, {0, 2, 1});
      }
      out.insert_or_assign(prefix + ".switch_mlp.gate_proj.weight", gate);
      out.insert_or_assign(prefix + ".switch_mlp.up_proj.weight", up);
      continue;
    }
    bool stacked = false;
    for (const std::string projection : {"gate_proj", "up_proj", "down_proj"}) {
      // Matches only a projection directly after ".experts.", so a key with an expert number in
      // between is passed on as it is.
      const auto at = name.find(".experts." + projection);
      if (at == std::string::npos) continue;
      // Only the down projection is transposed here; separately stored gate and up weights keep
      // their layout, unlike the fused ones above.
      if (projection == "down_proj" && value.ndim() == 3) value = arrays::transpose(value, {0, 2, 1});
      out.insert_or_assign(name.substr(0, at) + ".switch_mlp." + projection + ".weight", value);
      stacked = true;
      break;
    }
    if (!stacked) out.insert_or_assign(std::move(name), std::move(value));
  }
  return Qwen3VLVision::sanitizeWeights(std::move(out), configuration_.visionConfiguration);
}

}  // namespace LMVision
