/*
 * Joins a picture tower and a text decoder into one model, from loading weights to decoding. The
 * constructor registers both as children, and sanitize maps checkpoint keys onto those two names.
 * Preparing a prompt merges the pictures into the embeddings, settles the positions and runs the
 * decoder in one pass or in windows; the state it returns must be handed to the following steps,
 * which refuse a warm cache without its rope deltas. The decoder is owned by the child table,
 * while language_ works through a reference to it.
 */
#include <LMVision/families/qwen35/Qwen35Model.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/families/qwenvl/Qwen3VLRopeIndex.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cctype>

namespace LMVision {

using arrays::Array;
using LMCommon::LMInput;
using LMCommon::LMOutput;

namespace {

const std::string qwen35ModelName = "Qwen35";

// Called from the constructor's initialiser list, where the Module base already exists. The child
// table holds the shared pointer, so the returned reference stays valid only while that child is
// not replaced.
LMText::Qwen35TextModel& qwen35AddTextModel(arrays::nn::Module& owner, const Qwen35Configuration& configuration) {
  auto text = std::make_shared<LMText::Qwen35TextModel>(configuration.textConfiguration);
  owner.setChild("language_model", text);
  return *text;
}

// Lets validation run while configuration_ is being initialised, before any layer is built from
// its values.
const Qwen35Configuration& qwen35Validated(const Qwen35Configuration& configuration) {
  configuration.validate();
  return configuration;
}

// Flattening and casting first make the shape and integer type of the input irrelevant, but it
// must hold at least one element.
std::int64_t qwen35FirstValue(const Array& a) {
  return arrays::contiguous(arrays::astype(arrays::reshape(a, {-1}), arrays::Dtype::Int64)).toVector<std::int64_t>()[0];
}

// Changes only the first match and reports whether there was one, so sanitize can try its
// renamings in turn and stop at the first that applies.
bool qwen35ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

}  // namespace

Qwen35VLError Qwen35VLError::featureTokenMismatch(std::int64_t expected, std::int64_t actual) {
  return Qwen35VLError(expected, actual,
                       "The prompt holds " + std::to_string(expected) +
                           " image and video placeholder tokens but its pictures and videos give " +
                           std::to_string(actual) + " feature rows");
}

// configuration_ has to stay declared before language_: the decoder is built from the validated
// copy, and language_ is given that member rather than the caller's argument, which may not live
// as long.
Qwen35::Qwen35(const Qwen35Configuration& configuration)
    : configuration_(qwen35Validated(configuration)),
      language_(qwen35AddTextModel(*this, configuration_), configuration_) {
  setChild("vision_tower", std::make_shared<Qwen3VLVision::VisionModel>(configuration_.visionConfiguration));
}

// The unchecked cast holds because the constructor registers exactly this type under this name;
// replacing the child with another type would break it.
LMText::Qwen35TextModel& Qwen35::textModel() const {
  return static_cast<LMText::Qwen35TextModel&>(*child("language_model"));
}

const Qwen3VLVision::VisionModel& Qwen35::visionModel() const {
  return static_cast<const Qwen3VLVision::VisionModel&>(*child("vision_tower"));
}

void Qwen35::prepare() { textModel().prepare(); }

std::vector<std::shared_ptr<arrays::nn::Module>> Qwen35::loraLayers() const { return textModel().loraLayers(); }
std::optional<LMCommon::ToolCallFormat> Qwen35::toolCallFormat() const { return textModel().toolCallFormat(); }
std::optional<LMCommon::ReasoningConfig> Qwen35::reasoningConfig() const { return textModel().reasoningConfig(); }

LMCommon::LanguageModel::Caches Qwen35::newCache(const LMCommon::GenerateParameters* parameters) {
  return textModel().newCache(parameters);
}

// Input without pictures returns before any token is embedded. Otherwise the token embeddings are
// the base over which the tower's rows are written, and a count mismatch recorded by the merge
// becomes an exception here, before the decoder runs.
Qwen3VLPictureEmbeddings Qwen35::inputEmbeddings(const LMInput& input, const Array& tokens) const {
  Qwen3VLPictureEmbeddings out = collectQwen3VLPictures(input, visionModel());
  if (!out.hasPictures()) return out;
  mergeQwen3VLPictures(out, tokens, language_.embed(tokens), visionModel(),
                       {configuration_.imageTokenIndex(), configuration_.videoTokenIndex(),
                        configuration_.visionConfiguration.spatialMergeSize});
  if (out.mismatch) throw Qwen35VLError::featureTokenMismatch(out.mismatch->first, out.mismatch->second);
  return out;
}

// Works with two counts: b, the tokens already in the full-attention cache, and e, the position at
// which the new tokens start. They differ once a picture has shifted the positions, which is why a
// warm cache needs the stored delta. Both refusals come before the tower or the decoder runs.
LMCommon::PrepareResult Qwen35::prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                                        const LMCommon::PrefillParameters& prefill) {
  Array tokens = input.text.tokens;
  if (tokens.ndim() == 1) tokens = arrays::expandDims(tokens, 0);
  const std::int64_t B = tokens.dim(0), L = tokens.dim(-1);
  Caches* caches = cache.empty() ? nullptr : &cache;
  const std::int64_t b = language_.fullAttentionOffset(caches);
  std::int64_t e = 0;
  if (b > 0) {
    if (B != 1) throw LMCommon::ContinuationStateError::unsupportedBatchContinuation(qwen35ModelName);
    const std::optional<Array> delta = state ? state->get(Qwen35Language::ropeDeltasKey()) : std::nullopt;
    if (!delta)
      throw LMCommon::ContinuationStateError::missingState(qwen35ModelName, Qwen35Language::ropeDeltasKey().id);
    // With 100 cached tokens and a delta of -60, the new tokens start at position 40.
    e = b + qwen35FirstValue(*delta);
  }
  // A step size of zero or less is raised to 1; 512 applies when none is given.
  const std::int64_t step = prefill.stepSize ? std::max<std::int64_t>(1, *prefill.stepSize) : 512;

  // One pass serves batches, empty prompts, and prompts on a cold cache that fit one step: with a
  // step of 512, a single row of 512 tokens runs here and one of 513 goes on to the windows. A
  // single non-empty row on a warm cache takes the windows however short it is, since only that
  // path starts its positions at e.
  if (B != 1 || L < 1 || (b < 1 && step >= L)) {
    const Qwen3VLPictureEmbeddings pictures = inputEmbeddings(input, tokens);
    Qwen35Language::Call call;
    call.tokens = tokens;
    call.inputEmbeddings = pictures.merged;
    call.textMask = input.text.mask;
    call.pixelValues = pictures.pixels.has_value();
    call.imageGrids = pictures.imageGrids;
    call.videoGrids = pictures.videoGrids;
    LMOutput out = language_(call, caches, std::move(state));
    if (prefill.progress) prefill.progress(L, L);
    return LMCommon::PrepareResult::logits(std::move(out));
  }

  const Qwen3VLPictureEmbeddings pictures = inputEmbeddings(input, tokens);
  // Positions are computed over the whole prompt before it is cut, because a picture's
  // placeholders may straddle two windows and its grid describes all of them together.
  const RopeIndex index = qwen3VLRopeIndex(
      tokens, pictures.imageGrids, pictures.videoGrids, configuration_.visionConfiguration.spatialMergeSize,
      {configuration_.imageTokenId(), configuration_.videoTokenId(), configuration_.visionStartTokenId()},
      input.text.mask, e);
  // Tokens, embeddings and positions are cut over the same range, tokens and embeddings on axis 1
  // and the [3, B, L] positions on axis 2. Explicit positions let each window start from an empty
  // state.
  auto window = [&](std::int64_t from, std::int64_t to) {
    Qwen35Language::Call call;
    call.tokens = arrays::sliceAxis(tokens, 1, from, to);
    if (pictures.merged) call.inputEmbeddings = arrays::sliceAxis(*pictures.merged, 1, from, to);
    call.positionIds = arrays::sliceAxis(index.positionIds, 2, from, to);
    return language_(call, caches, LMOutput::State());
  };
  LMOutput last = chunkedPrefill(L, cache, prefill, window);
  // The index counts its delta from the new tokens alone, while the next call adds the delta to a
  // cache offset that includes the b earlier ones, so b is taken off here. An index delta of 40
  // with b = 100 is stored as -60; after 50 new tokens the offset is 150 and the next position 90.
  LMOutput::State s;
  s.set(Qwen35Language::ropeDeltasKey(),
        std::optional<Array>(arrays::subtract(arrays::astype(index.ropeDeltas, arrays::Dtype::Int32),
                                              Array::scalar(static_cast<double>(b), arrays::Dtype::Int32))));
  return LMCommon::PrepareResult::logits(LMOutput(std::move(last.logits), std::move(s)));
}

LMOutput Qwen35::callAsFunction(const LMInput::Text& input, Caches* cache,
                                const std::optional<LMOutput::State>& state) {
  // An empty cache list counts as no cache, as it does in prepare.
  Caches* caches = cache && !cache->empty() ? cache : nullptr;
  // Past a cached prefix the positions continue from the stored deltas;
  // without them (a prompt cache restored without its state) they cannot be
  // known.
  if (language_.fullAttentionOffset(caches) != 0 && !(state && state->get(Qwen35Language::ropeDeltasKey())))
    throw LMCommon::ContinuationStateError::missingState(qwen35ModelName, Qwen35Language::ropeDeltasKey().id);
  Qwen35Language::Call call;
  call.tokens = input.tokens;
  return language_(call, caches, state);
}

// Passes no state, so a cache whose full-attention offset is not zero makes this call throw
// missingState.
Array Qwen35::callAsFunction(const Array& inputs, Caches* cache) {
  return callAsFunction(LMInput::Text(inputs), cache, std::nullopt).logits;
}

// The one-argument call at the end is virtual, so a Qwen35MoE also splits its expert tensors when
// loaded through here.
LMCommon::WeightMap Qwen35::sanitize(LMCommon::WeightMap weights,
                                     const std::map<std::string, std::string>& metadata) const {
  if (const auto it = metadata.find("format"); it != metadata.end()) {
    std::string format = it->second;
    // std::tolower is undefined for negative char values, hence the unsigned char parameter.
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (format == "mlx") return weights;
  }
  return sanitize(std::move(weights));
}

LMCommon::WeightMap Qwen35::sanitize(LMCommon::WeightMap weights) const {
  // The last dimension tells the layouts apart: [C, 1, 4] ends in 4 and is still to be converted,
  // [C, 4, 1] ends in 1 and is left alone.
  auto unconvertedConv = [](const std::string& key, const Array& value) {
    return key.find("conv1d.weight") != std::string::npos && value.ndim() >= 1 && value.dim(-1) != 1;
  };
  // One unconverted convolution decides for the whole checkpoint whether norm weights gain 1. This
  // must be settled before the loop below moves any axes, and weights already converted are not
  // shifted a second time.
  bool needsShift = false;
  for (const auto& [key, value] : weights) needsShift = needsShift || unconvertedConv(key, value);
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("mtp.") != std::string::npos ? weights.erase(it) : std::next(it);
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.textConfiguration.tieWordEmbeddings);

  static const char* const shifted[] = {".input_layernorm.weight", ".post_attention_layernorm.weight",
                                        "model.norm.weight", ".q_norm.weight", ".k_norm.weight"};
  LMCommon::WeightMap renamed;
  for (auto& [key, original] : weights) {
    std::string name = key;
    Array value = original;
    // "model.language_model.layers.0" becomes "language_model.model.layers.0",
    // "model.visual.blocks.0" becomes "vision_tower.blocks.0", and "model.norm.weight" gets the
    // prefix "language_model.". A key already below "language_model." matches none of these and
    // stays, which also keeps its "lm_head" from being prefixed twice.
    if (name.find("model") != std::string::npos) {
      if (!qwen35ReplaceFirst(name, "model.language_model", "language_model.model") &&
          !qwen35ReplaceFirst(name, "model.visual", "vision_tower") && name.starts_with("model."))
        name = "language_model." + name;
    } else {
      qwen35ReplaceFirst(name, "lm_head", "language_model.lm_head");
    }
    if (unconvertedConv(name, value) && value.ndim() == 3) value = arrays::moveaxis(value, 2, 1);
    // Tests the new name, since the tower's keys carry the "vision_tower" prefix only after
    // renaming. The break limits each weight to a single shift.
    if (needsShift && !name.starts_with("vision_tower"))
      for (const char* suffix : shifted)
        if (name.ends_with(suffix)) {
          value = arrays::add(value, Array::scalar(1.0, value.dtype()));
          break;
        }
    renamed.insert_or_assign(std::move(name), std::move(value));
  }
  return Qwen3VLVision::sanitizeWeights(std::move(renamed), configuration_.visionConfiguration);
}

// Splits before the base class renames, so both key forms are looked up. A layer without the fused
// tensor is skipped whole, which also leaves its "experts.down_proj" key as it is.
LMCommon::WeightMap Qwen35MoE::sanitize(LMCommon::WeightMap weights) const {
  for (std::int64_t i = 0; i < configuration().textConfiguration.hiddenLayers; ++i)
    for (const std::string& root : {"model.language_model.layers.", "language_model.model.layers."}) {
      const std::string prefix = root + std::to_string(i) + ".mlp";
      const auto fused = weights.find(prefix + ".experts.gate_up_proj");
      if (fused == weights.end()) continue;
      // The array is copied out first because erasing invalidates the iterator.
      const Array gateUp = fused->second;
      weights.erase(fused);
      // The gate weights are the first half of the second-to-last axis and the up weights the
      // rest: of 1024 rows, 0 to 511 are gate and 512 to 1023 are up.
      const std::int64_t rows = gateUp.dim(-2), half = rows / 2;
      weights.insert_or_assign(prefix + ".switch_mlp.gate_proj.weight", arrays::sliceAxis(gateUp, -2, 0, half));
      weights.insert_or_assign(prefix + ".switch_mlp.up_proj.weight", arrays::sliceAxis(gateUp, -2, half, rows));
      if (const auto down = weights.find(prefix + ".experts.down_proj"); down != weights.end()) {
        const Array value = down->second;
        weights.erase(down);
        weights.insert_or_assign(prefix + ".switch_mlp.down_proj.weight", value);
      }
    }
  // The qualified name avoids virtual dispatch, which would call this override again.
  return Qwen35::sanitize(std::move(weights));
}

}  // namespace LMVision
