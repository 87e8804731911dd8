/*
 * Joins a Pixtral vision tower to a Mistral3 text model through a projector that merges
 * neighbouring patches. The configuration is validated before any child module is built. For a
 * prompt, the token embeddings are computed, one chosen hidden state of the tower is projected,
 * and the result is merged in at the image tokens before the text model is prefilled in chunks.
 * Later decoding steps, the cache and the adapter layers go straight to the text model. Picture
 * sizes travel in pixels, and the patch merger divides them by the patch size.
 */
#include <LMVision/families/mistral3/Mistral3Model.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/pixtral/PixtralFamily.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// Lets the constructor validate inside its initialiser list, so a bad configuration throws before
// a member or child is made from it.
const Mistral3VLMConfiguration& validatedMistral3(const Mistral3VLMConfiguration& c) {
  c.validate();
  return c;
}

// norm, patch merger, linear_1, exact GELU, linear_2.
class Mistral3MultiModalProjector : public arrays::nn::Module {
 public:
  // The merger returns to the vision width Dv, so linear_1 takes Dv and is the step that moves to
  // the text width Dt. The projector bias setting covers both linear layers but not the merging
  // layer, which has none.
  explicit Mistral3MultiModalProjector(const Mistral3VLMConfiguration& c) {
    const std::int64_t Dv = c.visionConfig.hiddenSize, Dt = c.textConfig.hiddenSize;
    const bool bias = c.multimodalProjectorBias();
    setChild("norm", std::make_shared<VisionRMSNorm>(Dv, 1e-5f));
    setChild("patch_merger", std::make_shared<Mistral3PatchMerger>(Dv, c.spatialMergeSize(), c.visionConfig.patchSize));
    setChild("linear_1", std::make_shared<arrays::nn::Linear>(Dv, Dt, bias));
    setChild("linear_2", std::make_shared<arrays::nn::Linear>(Dt, Dt, bias));
  }
  std::string typeName() const override { return "Mistral3MultiModalProjector"; }
  // The norm acts on single patches, before merging. The sizes are needed because the feature rows
  // of the pictures arrive joined, with no boundary between them.
  Array operator()(const Array& x, const std::vector<std::pair<std::int64_t, std::int64_t>>& sizes) const {
    Array h = static_cast<const VisionRMSNorm&>(*child("norm"))(x);
    h = static_cast<const Mistral3PatchMerger&>(*child("patch_merger"))(h, sizes);
    return applyVisionLinear(*this, "linear_2", arrays::gelu(applyVisionLinear(*this, "linear_1", h)));
  }
};

}  // namespace

// Members are checked as they are read, while ranges and cross-field rules wait for validate.
Mistral3VLMConfiguration Mistral3VLMConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Mistral3VLMConfiguration c;
  decoding::requireObject(decoding::requireMember(json, "text_config", {}), {"text_config"});
  // The text configuration is decoded from the whole document, not from text_config alone; the
  // line above has already made sure that member is an object.
  c.textConfig = LMText::Mistral3TextConfiguration::decode(json);
  // Fallback period for the query scaling: the position limit when given, else 4096.
  c.textConfig.scalingPeriodFallback = c.textConfig.maxPositionEmbeddings.value_or(4096);
  c.visionConfig = PixtralVisionConfiguration::decode(decoding::requireMember(json, "vision_config", {}));
  c.modelType = requiredText(json, "model_type");
  c.ignoreIndex = optional<std::int64_t>(json, "ignore_index", decoding::readInt);
  c.imageTokenIndex = optional<std::int64_t>(json, "image_token_index", decoding::readInt);
  c.imageTokenIdValue = optional<std::int64_t>(json, "image_token_id", decoding::readInt);
  (void)PixtralFamily::imageTokenId(json);
  c.visionFeatureSelectStrategy = optional<std::string>(json, "vision_feature_select_strategy", decoding::readString);
  c.visionFeatureLayerValue = optional<std::int64_t>(json, "vision_feature_layer", decoding::readInt);
  c.vocabSizeValue = optional<std::int64_t>(json, "vocab_size", decoding::readInt);
  c.spatialMergeSizeValue = optional<std::int64_t>(json, "spatial_merge_size", decoding::readInt);
  c.multimodalProjectorBiasValue = optional<bool>(json, "multimodal_projector_bias", readBool);
  // One id or a list of them.
  if (const PlainValue* eos = decoding::optionalMember(json, "eos_token_id"); eos && !eos->is_null())
    c.eosTokenId = eos->is_array() ? readIntegerList(*eos, {"eos_token_id"})
                                   : std::vector<std::int64_t>{decoding::readInt(*eos, {"eos_token_id"})};
  return c;
}

// Optional fields are written only when set, so a default supplied by an accessor is not turned
// into an explicit value. A single eos_token_id comes back as a list of one.
PlainValue Mistral3VLMConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  PlainValue text = textConfig.encode();
  json["text_config"] = text;
  json["vision_config"] = visionConfig.encode();
  json["model_type"] = modelType;
  if (ignoreIndex) json["ignore_index"] = *ignoreIndex;
  if (imageTokenIndex) json["image_token_index"] = *imageTokenIndex;
  if (imageTokenIdValue) json["image_token_id"] = *imageTokenIdValue;
  if (visionFeatureSelectStrategy) json["vision_feature_select_strategy"] = *visionFeatureSelectStrategy;
  if (visionFeatureLayerValue) json["vision_feature_layer"] = *visionFeatureLayerValue;
  if (vocabSizeValue) json["vocab_size"] = *vocabSizeValue;
  if (spatialMergeSizeValue) json["spatial_merge_size"] = *spatialMergeSizeValue;
  if (multimodalProjectorBiasValue) json["multimodal_projector_bias"] = *multimodalProjectorBiasValue;
  if (eosTokenId) json["eos_token_id"] = *eosTokenId;
  return json;
}

// The vision part is checked first, because the hidden state lookup further down depends on its
// layer count, and the text part last.
void Mistral3VLMConfiguration::validate() const {
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Mistral3: " + message);
  };
  visionConfig.validate();
  const auto& parameters = textConfig.ropeParameters;
  // Without rope parameters the iterator is an empty one. The test below must look at the
  // parameters first, so that this iterator is never compared or dereferenced.
  const auto theta = parameters ? parameters->find("rope_theta") : LMCommon::RoPEScalingConfig::const_iterator();
  if (!parameters || theta == parameters->end() || !theta->second.asFloat())
    refuse("rope_parameters['rope_theta'] is required");
  if (spatialMergeSize() < 1) refuse("spatial_merge_size must be positive, got " + std::to_string(spatialMergeSize()));
  if (const auto scaling = textConfig.queryScaling(); scaling && scaling->second < 1)
    refuse("the query scale's period must be positive, got " + std::to_string(scaling->second));
  (void)PixtralVision::hiddenStateIndex(visionFeatureLayer(), visionConfig.numHiddenLayers + 1);
  textConfig.validate();
}

// The layer takes a whole m × m window as one row: with Dv = 1024 and m = 2 it maps 4096 values to
// 1024.
Mistral3PatchMerger::Mistral3PatchMerger(std::int64_t Dv, std::int64_t m, std::int64_t p)
    : mergeSize_(m), patchSize_(p) {
  setChild("merging_layer", std::make_shared<arrays::nn::Linear>(Dv * m * m, Dv, false));
}

// Splits the joined rows back into pictures, gathers each m × m window into one long row, and
// projects the rows together. The pictures must be listed in the order their features were joined.
Array Mistral3PatchMerger::operator()(const Array& features,
                                      const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes) const {
  const std::int64_t Dv = features.dim(-1), m = mergeSize_;
  // Reads the first batch entry alone and casts it to bfloat16, so the merging layer's input has
  // that type whatever the tower produced.
  const Array rows =
      arrays::astype(arrays::reshape(arrays::sliceAxis(features, 0, 0, 1), {-1, Dv}), arrays::Dtype::BFloat16);
  std::int64_t total = 0;
  // Sizes are divided by the patch size with the remainder dropped: 28 × 42 pixels with patch 14
  // give 2 · 3 = 6 rows. The total must match, or the slices below would cross from one picture
  // into the next.
  for (const auto& [H, W] : imageSizes) total += (H / patchSize_) * (W / patchSize_);
  if (total != rows.dim(0))
    throw VLMError::processing("The picture sizes give " + std::to_string(total) + " patches for " +
                               std::to_string(rows.dim(0)) + " feature rows");
  std::vector<Array> merged;
  std::int64_t start = 0;
  for (const auto& [H, W] : imageSizes) {
    const std::int64_t gh = H / patchSize_, gw = W / patchSize_;
    // A side shorter than m patches would give zero windows, and the picture would lose its
    // features without notice.
    if (gh < m || gw < m)
      throw VLMError::processing("A picture of " + std::to_string(gh) + " × " + std::to_string(gw) +
                                 " patches has no whole " + std::to_string(m) + " × " + std::to_string(m) +
                                 " square to merge");
    Array grid = arrays::reshape(arrays::sliceAxis(rows, 0, start, start + gh * gw), {gh, gw, Dv});
    // Moves past the full grid, not the trimmed one, because the patches cut off below still
    // occupy rows in the joined features.
    start += gh * gw;
    const std::int64_t wh = gh / m, ww = gw / m;
    // Patches that do not fill a window are dropped at the bottom and right. A 5 × 7 grid with m =
    // 2 keeps 4 × 6 and gives 2 · 3 = 6 merged rows, while the start has moved on by 35.
    grid = arrays::sliceAxis(arrays::sliceAxis(grid, 0, 0, wh * m), 1, 0, ww * m);
    // [wh, a, ww, b, Dv] -> [wh, ww, Dv, a, b]: channel c of the patch at
    // (a, b) inside its window lands at c·m·m + a·m + b.
    grid = arrays::transpose(arrays::reshape(grid, {wh, m, ww, m, Dv}), {0, 2, 4, 1, 3});
    // With m = 2, channel 3 of the patch at (1, 0) lands at 3 · 4 + 1 · 2 + 0 = 14. The merging
    // layer's weights depend on this order, so changing the transpose would scramble its input
    // without an error.
    merged.push_back(arrays::reshape(grid, {wh * ww, Dv * m * m}));
  }
  const Array joined = merged.size() == 1 ? merged.front() : arrays::concatenate(merged, 0);
  // Restores the batch axis that the slice of the first entry removed.
  return arrays::expandDims(applyVisionLinear(*this, "merging_layer", joined), 0);
}

// The children are built from the stored, validated copy, not from the argument. Their names are
// the ones the accessors and the projector call look up, and the static casts there rely on these
// types.
Mistral3VLM::Mistral3VLM(const Mistral3VLMConfiguration& configuration)
    : configuration_(validatedMistral3(configuration)) {
  setChild("vision_tower", std::make_shared<PixtralVision::VisionModel>(configuration_.visionConfig));
  setChild("language_model", std::make_shared<LMText::Mistral3TextModel>(configuration_.textConfig));
  setChild("multi_modal_projector", std::make_shared<Mistral3MultiModalProjector>(configuration_));
}

const PixtralVision::VisionModel& Mistral3VLM::visionTower() const {
  return static_cast<const PixtralVision::VisionModel&>(*child("vision_tower"));
}

// Gives a mutable model even from a const method, since the text model's call takes the cache and
// is not used through a const reference here.
LMText::Mistral3TextModel& Mistral3VLM::languageModel() const {
  return static_cast<LMText::Mistral3TextModel&>(*child("language_model"));
}

// Returns the plain token embeddings when there are no pixels or no sizes. Otherwise the tower,
// the projector and the merge run in that order, and the ids decide which positions receive
// picture rows.
Array Mistral3VLM::inputEmbeddings(const Array& tokens, const std::optional<Array>& pixels,
                                   const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes) const {
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  const Array text = LMText::applyEmbedding(*languageModel().child("model"), "embed_tokens", ids);
  if (!pixels || imageSizes.empty()) return text;
  // Pixels arrive as channels, height, width; the tower is fed channels last. A single picture
  // without a batch axis gets one first, as the transpose names four axes.
  const Array channelsLast =
      arrays::transpose(pixels->ndim() == 3 ? arrays::expandDims(*pixels, 0) : *pixels, {0, 2, 3, 1});
  // The flag asks the tower to keep its hidden states, which the next line dereferences.
  const auto out = visionTower()(channelsLast, true);
  const auto& states = *out.hiddenStates;
  // Turns the configured layer into an index into the states. The constructor's validation has
  // already run the same lookup against the layer count plus one.
  const Array selected = states[PixtralVision::hiddenStateIndex(configuration_.visionFeatureLayer(),
                                                                static_cast<std::int64_t>(states.size()))];
  const Array features =
      static_cast<const Mistral3MultiModalProjector&>(*child("multi_modal_projector"))(selected, imageSizes);
  return PixtralFamily::mergeImageFeatures(configuration_.imageTokenId(), features, text, ids);
}

// Runs the whole prompt and returns logits, so the caller can sample at once. The incoming state
// is not used.
LMCommon::PrepareResult Mistral3VLM::prepare(const LMCommon::LMInput& input, Caches& cache,
                                             std::optional<LMCommon::LMOutput::State>,
                                             const LMCommon::PrefillParameters& prefill) {
  const Array tokens = input.text.tokens.ndim() == 1 ? arrays::expandDims(input.text.tokens, 0) : input.text.tokens;
  std::optional<Array> pixels;
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  if (input.image) {
    pixels = input.image->pixels;
    // Frame heights and widths are taken as pixel sizes, since the merger divides them by the
    // patch size. Without frames one square picture of the configured image size is assumed, and
    // the merger's row check rejects pixels that do not fit that.
    if (input.image->frames && !input.image->frames->empty())
      for (const LMCommon::THW& frame : *input.image->frames) sizes.emplace_back(frame.h, frame.w);
    else
      sizes.emplace_back(configuration_.visionConfig.imageSize, configuration_.visionConfig.imageSize);
  }
  // Embeddings are built for the full prompt before it is cut, because a chunk border may fall
  // inside a picture's run of image tokens.
  const Array embeddings = inputEmbeddings(tokens, pixels, sizes);
  LMText::Mistral3TextModel& language = languageModel();
  // Tokens and embeddings are sliced over the same range so they stay aligned, and each call adds
  // to the same cache, so the chunks have to run in order.
  Array logits = chunkedPrefill(embeddings.dim(1), cache, prefill, [&](std::int64_t from, std::int64_t to) {
    return language.callAsFunction(arrays::sliceAxis(tokens, 1, from, to), &cache,
                                   arrays::sliceAxis(embeddings, 1, from, to));
  });
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

// Decoding passes token ids without embeddings; what the pictures contributed is already in the
// cache from prepare.
Array Mistral3VLM::callAsFunction(const Array& inputs, Caches* cache) {
  return languageModel().callAsFunction(inputs, cache);
}

// The cache belongs to the text model alone, since the tower and projector run once per prompt and
// keep nothing between steps.
LMCommon::LanguageModel::Caches Mistral3VLM::newCache(const LMCommon::GenerateParameters* parameters) {
  return languageModel().newCache(parameters);
}

// The tie setting is passed on because tied embeddings decide whether a separate output head is
// expected among the weights.
LMCommon::WeightMap Mistral3VLM::sanitize(LMCommon::WeightMap weights) const {
  return PixtralFamily::sanitizedWeights(std::move(weights), configuration_.textConfig.tieWordEmbeddings, true);
}

std::vector<std::int64_t> Mistral3VLM::kvHeads() const {
  // One entry per layer the layer types build, whatever num_hidden_layers
  // says.
  return std::vector<std::int64_t>(configuration_.textConfig.layerTypes.size(), configuration_.textConfig.kvHeads);
}

// Adapters are offered the text model's layers; the vision tower and the projector are left out.
std::vector<std::shared_ptr<arrays::nn::Module>> Mistral3VLM::loraLayers() const {
  return languageModel().loraLayers();
}

}  // namespace LMVision
