/*
 * Runs a Gemma 4 model that has no vision tower: pixel patches pass through one linear layer with
 * norms and a learned position table, and audio features go straight to their embedder. Preparing
 * a prompt with media projects these soft tokens to the text width, strips padding, writes them
 * over the matching token positions in the text embeddings and runs the text model once. Text-only
 * prompts and decoding steps go directly to the text model. The networks are held as named
 * children, and the optional ones exist only when their configuration does, so the feature methods
 * check the configuration before looking a child up.
 */
#include <LMVision/families/gemma4/Gemma4Unified.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/gemma4/Gemma4Vision.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>

namespace LMVision {

using arrays::Array;

namespace {

// Lets the constructor validate inside its initializer list, before any child is built from the
// values.
const Gemma4UnifiedConfiguration& unifiedValidated(const Gemma4UnifiedConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

bool unifiedContains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The scalar takes the ids' own dtype, so the comparison involves no type promotion.
Array unifiedEqual(const Array& ids, std::int64_t token) {
  return arrays::equal(ids, Array::scalar(static_cast<double>(token), ids.dtype()));
}

// Copies the array to the host in row-major order, so entry [i, j] of an N × P array lands at i *
// P + j; gemma4StripPadding relies on this.
std::vector<std::int64_t> unifiedHostInts(const Array& a) {
  return arrays::contiguous(arrays::astype(arrays::reshape(a, {-1}), arrays::Dtype::Int64)).toVector<std::int64_t>();
}

// The cast is unchecked: the name must belong to a child registered as a VisionLayerNorm.
Array unifiedNorm(const arrays::nn::Module& parent, const char* name, const Array& x) {
  return static_cast<const VisionLayerNorm&>(*parent.child(name))(x);
}

}  // namespace

// The child and parameter names are the ones operator() looks up, so both must change together.
// The position table holds two vectors per row, one for each coordinate, and starts at zero, so it
// adds nothing until weights are loaded.
Gemma4UnifiedVisionEmbedder::Gemma4UnifiedVisionEmbedder(const Gemma4UnifiedVisionConfiguration& c)
    : patchDimensions_(c.patchDimensions()), positionRows_(c.mmPositionEmbeddingSize) {
  setChild("patch_ln1", std::make_shared<VisionLayerNorm>(patchDimensions_, 1e-5f));
  setChild("patch_dense", std::make_shared<arrays::nn::Linear>(patchDimensions_, c.mmEmbedDim, true));
  setChild("patch_ln2", std::make_shared<VisionLayerNorm>(c.mmEmbedDim, 1e-5f));
  setParameter("pos_embedding", arrays::zeros({c.mmPositionEmbeddingSize, 2, c.mmEmbedDim}, arrays::Dtype::Float32));
  setChild("pos_norm", std::make_shared<VisionLayerNorm>(c.mmEmbedDim, 1e-5f));
}

// Normalises, projects and normalises the patches again, adds the position vectors, then applies
// the last norm. Without positions the addition is skipped. A patch grid [N, rows, columns, D] is
// flattened to [N, rows × columns, D] first.
Array Gemma4UnifiedVisionEmbedder::operator()(const Array& given, const std::optional<Array>& positions) const {
  Array patches = given;
  if (patches.ndim() == 4 && patches.dim(3) == patchDimensions_)
    patches = arrays::reshape(patches, {patches.dim(0), -1, patchDimensions_});
  if (patches.ndim() != 3 || patches.dim(2) != patchDimensions_)
    throw VLMError::processing("Gemma4 unified patches must be [N, P, " + std::to_string(patchDimensions_) + "]");
  Array h = unifiedNorm(*this, "patch_ln2",
                        applyVisionLinear(*this, "patch_dense", unifiedNorm(*this, "patch_ln1", patches)));
  if (positions) {
    const std::int64_t N = patches.dim(0), P = patches.dim(1);
    if (positions->shape() != arrays::Shape{N, P, 2})
      throw VLMError::processing("Gemma4 unified patch positions must be [" + std::to_string(N) + ", " +
                                 std::to_string(P) + ", 2]");
    // Checked on the host before the table is read. -1 marks an absent coordinate; with a table of
    // 4 rows, -1 to 3 pass and 4 throws.
    for (const std::int64_t value : unifiedHostInts(*positions))
      if (value < -1 || value >= positionRows_)
        throw VLMError::processing("Gemma4 unified patch position " + std::to_string(value) +
                                   " lies outside the position table of " + std::to_string(positionRows_) + " rows");
    const Array p = arrays::astype(*positions, arrays::Dtype::Int32);
    // Raises -1 to 0 so that the lookup always has a valid row; the mask in lookUp then cancels
    // what row 0 contributed. The mask must therefore be built from p, not from q.
    const Array q = arrays::maximum(p, Array::scalar(0, arrays::Dtype::Int32));
    const Array table = parameter("pos_embedding");
    // Gives one coordinate's vectors as [N, P, D]. The coordinates are masked separately: position
    // (-1, 5) adds nothing for the first and row 5 for the second.
    auto lookUp = [&](int axis) {
      const Array rows = arrays::squeeze(arrays::sliceAxis(table, 1, axis, axis + 1), 1);
      const Array ids = arrays::reshape(arrays::sliceAxis(q, 2, axis, axis + 1), {-1});
      const Array found = arrays::reshape(arrays::take(rows, ids, 0), {N, P, -1});
      const Array valid = arrays::astype(
          arrays::notEqual(arrays::sliceAxis(p, 2, axis, axis + 1), Array::scalar(-1, arrays::Dtype::Int32)),
          h.dtype());
      return arrays::multiply(arrays::astype(found, h.dtype()), valid);
    };
    h = arrays::add(arrays::add(h, lookUp(0)), lookUp(1));
  }
  return unifiedNorm(*this, "pos_norm", h);
}

// Flattens [N, P, D] to the valid rows only, in batch order, which is the order they are later
// written into the prompt. With N = 2 and P = 4, flags 1 1 1 0 and 1 1 0 0 give five rows: three
// from the first entry, then two from the second. Any non-zero flag counts as valid.
Array gemma4StripPadding(const Array& softTokens, const Array& valid) {
  const std::int64_t N = softTokens.dim(0), P = softTokens.dim(1), D = softTokens.dim(2);
  const std::vector<std::int64_t> flags = unifiedHostInts(valid);
  if (static_cast<std::int64_t>(flags.size()) != N * P)
    throw VLMError::processing("Gemma4 unified: the valid mask does not match the " + std::to_string(N) + " x " +
                               std::to_string(P) + " soft tokens");
  std::vector<Array> kept;
  for (std::int64_t i = 0; i < N; ++i) {
    std::int64_t count = 0;
    // The number of valid flags serves as the length of the leading part. Flags 1 0 1 0 count 2,
    // and the check below then finds the flag at index 2 and throws.
    for (std::int64_t j = 0; j < P; ++j) count += flags[static_cast<std::size_t>(i * P + j)] != 0;
    // Only trailing padding is understood: keeping the first `count` rows
    // of a row padded elsewhere would pair soft tokens with the wrong
    // patches.
    for (std::int64_t j = count; j < P; ++j)
      if (flags[static_cast<std::size_t>(i * P + j)] != 0)
        throw VLMError::processing("Gemma4 unified: row " + std::to_string(i) +
                                   " has padding before its last valid entry; only trailing padding is supported");
    // Only the batch axis is squeezed, so a single valid row keeps its shape [1, D].
    if (count > 0)
      kept.push_back(arrays::squeeze(arrays::sliceAxis(arrays::sliceAxis(softTokens, 0, i, i + 1), 1, 0, count), 0));
  }
  // With nothing valid the result is an empty [0, D] array, so callers can still read a count of 0
  // from its first dimension.
  if (kept.empty()) return arrays::sliceAxis(arrays::reshape(softTokens, {-1, D}), 0, 0, 0);
  return kept.size() == 1 ? kept.front() : arrays::concatenate(kept, 0);
}

// The text model is built in any case. Both media embedders project to the text model's hidden
// size, which the merge into its embeddings needs.
Gemma4Unified::Gemma4Unified(const Gemma4UnifiedConfiguration& configuration)
    : configuration_(unifiedValidated(configuration)) {
  const auto& text = configuration_.textConfiguration;
  setChild("language_model", std::make_shared<LMText::Gemma4TextModel>(text));
  if (const auto& v = configuration_.visionConfiguration) {
    setChild("vision_embedder", std::make_shared<Gemma4UnifiedVisionEmbedder>(*v));
    setChild("embed_vision",
             std::make_shared<Gemma4MultimodalEmbedder>(v->outputProjectionDimensions, text.hiddenSize, v->rmsNormEps));
  }
  if (const auto& a = configuration_.audioConfiguration)
    setChild("embed_audio",
             std::make_shared<Gemma4MultimodalEmbedder>(a->outputProjectionDimensions, text.hiddenSize, a->rmsNormEps));
}

LMText::Gemma4TextModel& Gemma4Unified::languageModel() const {
  return static_cast<LMText::Gemma4TextModel&>(*child("language_model"));
}

// Without positions there is no sign of padding, so the features of every patch are kept. With
// them, a patch is padding only when both coordinates are -1; (-1, 5) still counts as a picture
// patch. Padding is embedded along with the rest and removed afterwards.
Array Gemma4Unified::visionFeatures(const Array& patches, const std::optional<Array>& positions) const {
  if (!configuration_.visionConfiguration)
    throw VLMError::processing("Vision inputs were provided, but vision_config is missing.");
  const auto& embedder = static_cast<const Gemma4UnifiedVisionEmbedder&>(*child("vision_embedder"));
  const Array f = static_cast<const Gemma4MultimodalEmbedder&>(*child("embed_vision"))(embedder(patches, positions));
  if (!positions) return arrays::reshape(f, {-1, f.dim(-1)});
  const Array p = arrays::astype(*positions, arrays::Dtype::Int32);
  const Array minusOne = Array::scalar(-1, arrays::Dtype::Int32);
  const Array valid = arrays::logicalOr(arrays::notEqual(arrays::squeeze(arrays::sliceAxis(p, 2, 0, 1), 2), minusOne),
                                        arrays::notEqual(arrays::squeeze(arrays::sliceAxis(p, 2, 1, 2), 2), minusOne));
  return gemma4StripPadding(f, valid);
}

// The mask plays the part that positions play for pictures: its non-zero entries mark real audio
// frames, and they must come first in each row.
Array Gemma4Unified::audioFeatures(const Array& features, const std::optional<Array>& mask) const {
  if (!configuration_.audioConfiguration)
    throw VLMError::processing("Audio inputs were provided, but audio_config is missing.");
  const Array f = static_cast<const Gemma4MultimodalEmbedder&>(*child("embed_audio"))(features);
  if (!mask) return arrays::reshape(f, {-1, f.dim(-1)});
  return gemma4StripPadding(f, *mask);
}

Gemma4Embeddings Gemma4Unified::inputEmbeddings(const Array& tokens,
                                                const std::optional<LMCommon::LMInput::ProcessedImage>& image,
                                                const std::optional<LMCommon::LMInput::ProcessedVideo>& video,
                                                const std::optional<LMCommon::LMInput::ProcessedAudio>& audio) const {
  const Gemma4UnifiedConfiguration& c = configuration_;
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  // Passing the media ids makes the per-layer table read id 0 at those positions, where no text
  // token stands.
  Gemma4Embeddings out = gemma4TextEmbeddings(languageModel(), ids, c.textConfiguration.hiddenSize,
                                              c.textConfiguration.hiddenSizePerLayerInput,
                                              {c.imageTokenId, c.audioTokenId, c.videoTokenId});
  const std::vector<std::int64_t> hostIds = unifiedHostInts(ids);
  // Compares counts before scattering, so a mismatch is reported with its kind: 253 soft tokens
  // against 252 image tokens in the prompt throws. The row mask is widened to the embedding width,
  // since the scatter consumes single elements, n × D of them. The cast keeps the embeddings'
  // dtype unchanged.
  auto merge = [&](const char* kind, std::int64_t token, const Array& softTokens) {
    const auto n = static_cast<std::int64_t>(std::count(hostIds.begin(), hostIds.end(), token));
    if (n != softTokens.dim(0)) throw Gemma4Error::multimodalTokenCountMismatch(kind, softTokens.dim(0), n);
    const Array& e = out.embeddings;
    const Array where = arrays::broadcastTo(arrays::expandDims(unifiedEqual(ids, token), -1), e.shape());
    out.embeddings = gemma4MaskedScatter(e, where, arrays::astype(softTokens, e.dtype()));
  };
  // Each merge builds on the result of the one before and touches only its own token's positions.
  if (image) merge("image", c.imageTokenId, visionFeatures(image->pixels, image->positionIds));
  if (video) merge("video", c.videoTokenId, visionFeatures(video->pixels, video->positionIds));
  if (audio) merge("audio", c.audioTokenId, audioFeatures(audio->features, audio->mask));
  return out;
}

// The incoming state is not used. Media of a kind the configuration lacks makes the feature
// methods throw before the text model runs. Attention opens both ways inside media runs only when
// the setting is exactly "vision".
LMCommon::PrepareResult Gemma4Unified::prepare(const LMCommon::LMInput& input, Caches& cache,
                                               std::optional<LMCommon::LMOutput::State>,
                                               const LMCommon::PrefillParameters& prefill) {
  LMText::Gemma4TextModel& language = languageModel();
  const Array ids = gemma4PromptIds(input.text.tokens);
  if (!input.image && !input.video && !input.audio) return gemma4PrepareTextOnly(language, ids, cache, prefill);
  const Gemma4UnifiedConfiguration& c = configuration_;
  return gemma4PrepareWithMedia(language, inputEmbeddings(ids, input.image, input.video, input.audio),
                                gemma4TokenTypeIds(ids, c.imageTokenId, c.videoTokenId, c.audioTokenId),
                                c.textConfiguration.useBidirectionalAttention == "vision", cache, prefill);
}

// Passes the state through, so a request for the draft model's hidden states and keys and values
// is answered by the shared decoding step.
LMCommon::LMOutput Gemma4Unified::callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                                 const std::optional<LMCommon::LMOutput::State>& state) {
  return gemma4CallWithState(languageModel(), input, cache, state);
}

Array Gemma4Unified::callAsFunction(const Array& inputs, Caches* cache) {
  return languageModel().callAsFunction(inputs, cache);
}

LMCommon::LanguageModel::Caches Gemma4Unified::newCache(const LMCommon::GenerateParameters* parameters) {
  return languageModel().newCache(parameters);
}

LMCommon::WeightMap Gemma4Unified::sanitize(LMCommon::WeightMap weights) const {
  const bool audio = configuration_.audioConfiguration.has_value(),
             vision = configuration_.visionConfiguration.has_value();
  // Must happen before the shared rules run: they copy the head from the embedding when an untied
  // model has none. Only this exact key is removed; a head stored under a longer key stays.
  weights.erase("lm_head.weight");
  return gemma4SanitizeWeights(
      std::move(weights), languageModel(), configuration_.textConfiguration.tieWordEmbeddings,
      [&](const std::string& key) {
        // Matches anywhere in the key, so the rule holds at any nesting depth. Weights of an
        // embedder that the constructor did not build are dropped, as there is no child to receive
        // them.
        if (unifiedContains(key, "rotary_emb")) return true;
        if (!audio && unifiedContains(key, "embed_audio")) return true;
        return !vision && (unifiedContains(key, "vision_embedder") || unifiedContains(key, "embed_vision"));
      });
}

std::vector<std::int64_t> Gemma4Unified::kvHeads() const { return languageModel().kvHeads(); }

// Only text layers are offered for adapters; the vision and audio embedders are left out.
std::vector<std::shared_ptr<arrays::nn::Module>> Gemma4Unified::loraLayers() const {
  return languageModel().loraLayers();
}

}  // namespace LMVision
