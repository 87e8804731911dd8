/*
 * Joins a vision tower, an embedder and a text model so that pictures and clips can take part in a
 * prompt. With media, the whole prompt is embedded first, the vectors at the placeholder tokens
 * are replaced by the tower's soft tokens, and the result runs through the text model in one pass.
 * A text-only prompt is run through chunkedPrefill instead, and later calls go straight to the
 * text model with the caller's caches. The free functions keep no state of their own; the Gemma4
 * class owns the three child modules and supplies token ids from its validated configuration.
 */
#include <LMVision/families/gemma4/Gemma4Model.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VLMError.hpp>

#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMVision {

using arrays::Array;

namespace {

// Returns its argument so that the check can run inside the constructor's initializer list, before
// any child is built from bad sizes.
const Gemma4Configuration& gemma4Validated(const Gemma4Configuration& configuration) {
  configuration.validate();
  return configuration;
}

bool gemma4Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Copies the ids out into a vector, because the caller needs a plain number to compare before it
// scatters.
std::int64_t gemma4Count(const Array& ids, std::int64_t token) {
  const std::vector<std::int64_t> values =
      arrays::contiguous(arrays::astype(arrays::reshape(ids, {-1}), arrays::Dtype::Int64)).toVector<std::int64_t>();
  return static_cast<std::int64_t>(std::count(values.begin(), values.end(), token));
}

// The scalar takes the ids' own dtype, so both sides of the comparison have the same type.
Array gemma4Equal(const Array& ids, std::int64_t token) {
  return arrays::equal(ids, Array::scalar(static_cast<double>(token), ids.dtype()));
}

// The token mask [1, L] widened to the embeddings' shape [1, L, D].
Array gemma4Widen(const Array& mask, const Array& e) {
  return arrays::broadcastTo(arrays::expandDims(mask, -1), e.shape());
}

}  // namespace

Gemma4Error Gemma4Error::multimodalTokenCountMismatch(const std::string& kind, std::int64_t featureTokens,
                                                      std::int64_t promptTokens) {
  return {Kind::multimodalTokenCountMismatch,
          "Gemma4 " + kind + " token count mismatch: encoder produced " + std::to_string(featureTokens) +
              " soft tokens, but the prompt contains " + std::to_string(promptTokens) + " " + kind + " tokens."};
}

Gemma4Error Gemma4Error::imagePlaceholderMismatch(std::int64_t images, std::int64_t placeholders) {
  return {Kind::imagePlaceholderMismatch, "Gemma4 image placeholder mismatch: the request has " +
                                              std::to_string(images) + " images but the prompt contains at least " +
                                              std::to_string(placeholders) + " image placeholders."};
}

// Works on single elements, not tokens, so the mask must already have the target's full shape. The
// target itself is not changed. With target [a, b, c, d], mask [0, 1, 0, 1] and source [x, y], the
// joined array is [a, b, c, d, x, y], the indices become [0, 4, 2, 5] and the result is [a, x, c,
// y].
Array gemma4MaskedScatter(const Array& target, const Array& mask, const Array& source) {
  const std::int64_t size = target.size();
  const std::vector<std::uint8_t> flags =
      arrays::contiguous(arrays::astype(arrays::reshape(mask, {-1}), arrays::Dtype::UInt8)).toVector<std::uint8_t>();
  std::vector<std::int32_t> positions;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) positions.push_back(static_cast<std::int32_t>(i));
  // An all-false mask returns here, before the source's size is compared. inputEmbeddings compares
  // token counts before it calls this.
  if (positions.empty()) return target;
  if (static_cast<std::int64_t>(positions.size()) != source.size())
    throw std::invalid_argument("Masked scatter shape mismatch. source=" + std::to_string(source.size()) +
                                " mask=" + std::to_string(positions.size()));
  // Element j of the source lands at the j-th true position: gather from the
  // target followed by the source.
  std::vector<std::int32_t> from(static_cast<std::size_t>(size));
  // Starts as the identity, so unmasked positions read themselves. Indices are 32-bit, which
  // limits target and source together to 2^31 elements.
  for (std::int64_t i = 0; i < size; ++i) from[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
  for (std::size_t j = 0; j < positions.size(); ++j)
    from[static_cast<std::size_t>(positions[j])] = static_cast<std::int32_t>(size + static_cast<std::int64_t>(j));
  // The source is cast to the target's dtype so that the result keeps it.
  const Array joined = arrays::concatenate(
      {arrays::reshape(target, {-1}), arrays::astype(arrays::reshape(source, {-1}), target.dtype())}, 0);
  return arrays::reshape(arrays::take(joined, Array(from, {size}), 0), target.shape());
}

// Text is 0, pictures 1, video 2 and audio 3. With image token 258880, ids [5, 258880, 258880, 7]
// give [0, 1, 1, 0]. An optional token that is not configured marks nothing.
Array gemma4TokenTypeIds(const Array& ids, std::int64_t imageTokenId, std::optional<std::int64_t> videoTokenId,
                         std::optional<std::int64_t> audioTokenId) {
  Array types = arrays::zeros(ids.shape(), arrays::Dtype::Int32);
  auto mark = [&](std::int64_t token, std::int32_t type) {
    types = arrays::where(gemma4Equal(ids, token), Array::scalar(type, arrays::Dtype::Int32), types);
  };
  mark(imageTokenId, 1);
  if (videoTokenId) mark(*videoTokenId, 2);
  if (audioTokenId) mark(*audioTokenId, 3);
  return types;
}

Gemma4Embeddings gemma4TextEmbeddings(const LMText::Gemma4TextModel& language, const Array& ids,
                                      std::int64_t hiddenSize, std::int64_t hiddenSizePerLayerInput,
                                      const std::vector<std::int64_t>& mediaTokens) {
  const auto& inner = language.inner();
  const Array table = applyVisionEmbedding(*inner.child("embed_tokens"), ids);
  // The scaling by the root of the width is done in Float32 and only the product is cast back. For
  // a width of 3840 the factor is about 61.97, which a narrower table dtype would round before
  // multiplying.
  Gemma4Embeddings out{
      arrays::astype(arrays::multiply(arrays::astype(table, arrays::Dtype::Float32),
                                      Array::scalar(std::sqrt(static_cast<float>(hiddenSize)), arrays::Dtype::Float32)),
                     table.dtype()),
      std::nullopt};
  // The per-layer inputs get id 0 wherever a media placeholder stands. The caller's ids stay as
  // they were, since the placeholder masks are still built from them. Without per-layer inputs the
  // field stays empty.
  if (hiddenSizePerLayerInput >= 1) {
    Array media = arrays::zeros(ids.shape(), arrays::Dtype::Bool);
    for (const std::int64_t token : mediaTokens) media = arrays::logicalOr(media, gemma4Equal(ids, token));
    out.perLayerTokens = arrays::where(media, arrays::zerosLike(ids), ids);
  }
  return out;
}

LMCommon::PrepareResult gemma4PrepareTextOnly(LMText::Gemma4TextModel& language, const Array& ids,
                                              LMCommon::LanguageModel::Caches& cache,
                                              const LMCommon::PrefillParameters& prefill) {
  // An empty cache list means running without caches, which the network takes as a null pointer.
  LMCommon::LanguageModel::Caches* caches = cache.empty() ? nullptr : &cache;
  const std::int64_t L = ids.dim(1);
  // Each chunk runs only the inner network over tokens from..to; the head is applied once, to what
  // chunkedPrefill returns.
  Array logits = language.logits(chunkedPrefill(L, cache, prefill, [&](std::int64_t from, std::int64_t to) {
    return language.inner()(arrays::sliceAxis(ids, 1, from, to), caches);
  }));
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

// Gives the prompt the shape [1, L]. Several rows are flattened into one, so [2, 3] becomes [1,
// 6].
Array gemma4PromptIds(const Array& given) {
  if (given.ndim() == 1) return arrays::expandDims(given, 0);
  return given.ndim() == 2 && given.dim(0) == 1 ? given : arrays::reshape(given, {1, -1});
}

// The prompt is not cut into chunks, so all tokens of a picture are in the same pass when they
// attend both ways. Embeddings, per-layer tokens and token types must all cover the same
// positions.
LMCommon::PrepareResult gemma4PrepareWithMedia(LMText::Gemma4TextModel& language, const Gemma4Embeddings& embeddings,
                                               const Array& tokenTypes, bool bidirectionalVision,
                                               LMCommon::LanguageModel::Caches& cache,
                                               const LMCommon::PrefillParameters& prefill) {
  LMText::Gemma4InnerInput pass;
  pass.embeddings = embeddings.embeddings;
  pass.perLayerTokens = embeddings.perLayerTokens;
  pass.tokenTypes = tokenTypes;
  pass.bidirectionalVision = bidirectionalVision;
  Array logits = language.logits(language.inner().forward(pass, cache.empty() ? nullptr : &cache).hidden);
  const std::int64_t T = embeddings.embeddings.dim(1);
  // One pass has no steps in between, so progress is reported once, as T of T.
  if (prefill.progress) prefill.progress(T, T);
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

LMCommon::LMOutput gemma4CallWithState(LMText::Gemma4TextModel& language, const LMCommon::LMInput::Text& input,
                                       LMCommon::LanguageModel::Caches* cache,
                                       const std::optional<LMCommon::LMOutput::State>& state) {
  // The shared states are gathered only if the caller's state carries the flag set to true; a
  // missing state or flag counts as false.
  const bool collect = state && state->get(LMCommon::mtpEmitFlagKey).value_or(false);
  LMText::Gemma4InnerInput pass;
  // Unlike gemma4PromptIds, this keeps the rows of a batch and only adds the missing batch axis.
  pass.tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  pass.collectSharedStates = collect;
  LMText::Gemma4InnerOutput out = language.inner().forward(pass, cache);
  Array logits = language.logits(out.hidden);
  // With nothing gathered the output carries no state, so a caller must be ready for its absence
  // even after setting the flag.
  if (!collect || out.sharedKV.empty()) return LMCommon::LMOutput(std::move(logits));
  LMCommon::LMOutput::State reported;
  reported.set(LMCommon::mtpLastHiddenStatesKey, std::optional<Array>(out.hidden));
  reported.set(LMCommon::mtpSharedKVStatesKey, std::optional<LMCommon::SharedKV>(std::move(out.sharedKV)));
  reported.set(LMCommon::mtpSharedKVSourceIndicesKey,
               std::optional<LMCommon::MTPLayerKindCounts>(std::move(out.sharedKVSourceIndices)));
  return LMCommon::LMOutput(std::move(logits), std::move(reported));
}

// Brings checkpoint names to the module tree's names. "model.language_model.layers.0.x" loses its
// first "model.", is handed to the text model as "model.layers.0.x", and comes back as
// "language_model.model.layers.0.x". Keys of other parts only lose the leading "model.".
LMCommon::WeightMap gemma4SanitizeWeights(LMCommon::WeightMap weights, const LMText::Gemma4TextModel& languageModel,
                                          bool tied, const std::function<bool(const std::string&)>& dropped) {
  const std::string language = "language_model.";
  LMCommon::WeightMap text, out;
  for (auto& [name, array] : weights) {
    std::string key = name.rfind("model.", 0) == 0 ? name.substr(6) : name;
    // The filter sees the name after the leading "model." is gone, so its prefix tests must be
    // written for that form.
    if (dropped(key)) continue;
    if (key.rfind(language, 0) == 0) {
      // The text model's own names: "model." for its network, "lm_head."
      // for its head.
      std::string rest = key.substr(language.size());
      if (rest.rfind("model.", 0) != 0 && rest.rfind("lm_head.", 0) != 0) rest = "model." + rest;
      text.insert_or_assign(std::move(rest), std::move(array));
      continue;
    }
    out.insert_or_assign(std::move(key), std::move(array));
  }
  // The text model drops a tied head and the shared layers' keys and values
  // and splits stacked experts.
  text = languageModel.sanitize(std::move(text));
  // Runs after the text model's sanitize, which has the last word on the head, and before the
  // prefix is added, while the short names still apply. An untied model whose weights hold no head
  // gets the embedding table as its head.
  if (!tied && !text.count("lm_head.weight") && text.count("model.embed_tokens.weight"))
    text.emplace("lm_head.weight", text.at("model.embed_tokens.weight"));
  for (auto& [name, array] : text) out.insert_or_assign(language + name, std::move(array));
  return out;
}

// The accessors below look the children up by these names and cast without a check, so name and
// type must change together with them. "language_model" is also the prefix that sanitize puts on
// the text weights.
Gemma4::Gemma4(const Gemma4Configuration& configuration) : configuration_(gemma4Validated(configuration)) {
  const Gemma4VisionConfiguration& v = configuration_.visionConfiguration;
  setChild("vision_tower", std::make_shared<Gemma4VisionModel>(v));
  setChild("language_model", std::make_shared<LMText::Gemma4TextModel>(configuration_.textConfiguration));
  setChild("embed_vision", std::make_shared<Gemma4MultimodalEmbedder>(
                               v.hiddenSize, configuration_.textConfiguration.hiddenSize, v.rmsNormEps));
}

LMText::Gemma4TextModel& Gemma4::languageModel() const {
  return static_cast<LMText::Gemma4TextModel&>(*child("language_model"));
}

const Gemma4VisionModel& Gemma4::visionTower() const {
  return static_cast<const Gemma4VisionModel&>(*child("vision_tower"));
}

const Gemma4MultimodalEmbedder& Gemma4::embedder() const {
  return static_cast<const Gemma4MultimodalEmbedder&>(*child("embed_vision"));
}

// Starts from the text embeddings and overwrites the placeholders, pictures first and then video.
// The ids are never altered, so both masks are built from the original prompt.
Gemma4::Embeddings Gemma4::inputEmbeddings(const Array& tokens,
                                           const std::optional<LMCommon::LMInput::ProcessedImage>& image,
                                           const std::optional<LMCommon::LMInput::ProcessedVideo>& video) const {
  const Gemma4Configuration& c = configuration_;
  // Video read without a video token would leave the clip out of a reply
  // given as if it had been seen.
  if (video && !c.videoTokenId) throw VLMError::processing("This model does not read video.");
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  // Audio placeholders are listed although no sound is embedded here, so that they too get id 0 in
  // the per-layer tokens.
  std::vector<std::int64_t> media{c.imageTokenId};
  if (c.audioTokenId) media.push_back(*c.audioTokenId);
  if (c.videoTokenId) media.push_back(*c.videoTokenId);
  Embeddings out = gemma4TextEmbeddings(languageModel(), ids, c.textConfiguration.hiddenSize,
                                        c.textConfiguration.hiddenSizePerLayerInput, media);
  Array e = out.embeddings;

  if (image) {
    // A single picture without a batch axis becomes a batch of one.
    const Array pixels = image->pixels.ndim() == 3 ? arrays::expandDims(image->pixels, 0) : image->pixels;
    std::vector<LMCommon::THW> frames;
    if (image->frames)
      frames = *image->frames;
    else
      for (std::int64_t i = 0; i < pixels.dim(0); ++i) frames.emplace_back(1, pixels.dim(2), pixels.dim(3));
    // Each picture of a padded batch is cropped back to its own size, so
    // padding gives no soft tokens.
    std::vector<Array> features;
    // Stops at the shorter of the size list and the batch, so neither is read past its end.
    for (std::size_t i = 0; i < frames.size() && static_cast<std::int64_t>(i) < pixels.dim(0); ++i) {
      const auto one = static_cast<std::int64_t>(i);
      Array picture = arrays::sliceAxis(pixels, 0, one, one + 1);
      // In a batch padded to 768 by 768, a picture of height 768 and width 480 keeps all rows and
      // its first 480 columns.
      picture = arrays::sliceAxis(arrays::sliceAxis(picture, 2, 0, frames[i].h), 3, 0, frames[i].w);
      features.push_back(visionTower()(picture));
    }
    // Pictures may give different numbers of soft tokens, so they are joined along the token axis:
    // 280 and 256 make one run of 536, which the prompt must match with 536 image tokens.
    const Array joined = features.size() == 1 ? features.front() : arrays::concatenate(features, 1);
    const Array f = arrays::astype(embedder()(joined), e.dtype());
    const std::int64_t n = gemma4Count(ids, c.imageTokenId);
    // Checked in tokens before the scatter, whose own error would count elements, that is tokens
    // times width.
    if (n != f.dim(1)) throw Gemma4Error::multimodalTokenCountMismatch("image", f.dim(1), n);
    e = gemma4MaskedScatter(e, gemma4Widen(gemma4Equal(ids, c.imageTokenId), e), f);
  }

  if (video) {
    Array f = embedder()(visionTower()(video->pixels));
    const std::int64_t frames = f.dim(0);
    // Each frame gives at most the configured number. With 8 frames and 70 kept, the prompt must
    // hold 560 video tokens; if the tower gives only 64 per frame, 512.
    const std::int64_t kept = std::min(f.dim(1), c.visionSoftTokensPerVideoFrame);
    f = arrays::astype(arrays::sliceAxis(f, 1, 0, kept), e.dtype());
    const std::int64_t n = gemma4Count(ids, *c.videoTokenId);
    if (n != frames * kept) throw Gemma4Error::multimodalTokenCountMismatch("video", frames * kept, n);
    // The scatter flattens frame by frame, so the first frame fills the first placeholders.
    e = gemma4MaskedScatter(e, gemma4Widen(gemma4Equal(ids, *c.videoTokenId), e), f);
  }
  out.embeddings = e;
  return out;
}

// The incoming state is not used. Either path returns logits, so the prompt has been consumed when
// this returns.
LMCommon::PrepareResult Gemma4::prepare(const LMCommon::LMInput& input, Caches& cache,
                                        std::optional<LMCommon::LMOutput::State>,
                                        const LMCommon::PrefillParameters& prefill) {
  LMText::Gemma4TextModel& language = languageModel();
  const Array ids = gemma4PromptIds(input.text.tokens);
  if (!input.image && !input.video) return gemma4PrepareTextOnly(language, ids, cache, prefill);
  const Gemma4Configuration& c = configuration_;
  return gemma4PrepareWithMedia(language, inputEmbeddings(ids, input.image, input.video),
                                gemma4TokenTypeIds(ids, c.imageTokenId, c.videoTokenId, c.audioTokenId),
                                c.textConfiguration.useBidirectionalAttention == "vision", cache, prefill);
}

LMCommon::LMOutput Gemma4::callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                          const std::optional<LMCommon::LMOutput::State>& state) {
  return gemma4CallWithState(languageModel(), input, cache, state);
}

Array Gemma4::callAsFunction(const Array& inputs, Caches* cache) {
  return languageModel().callAsFunction(inputs, cache);
}

LMCommon::LanguageModel::Caches Gemma4::newCache(const LMCommon::GenerateParameters* parameters) {
  return languageModel().newCache(parameters);
}

// The filter drops weights that have no place in this model's three children.
LMCommon::WeightMap Gemma4::sanitize(LMCommon::WeightMap weights) const {
  const bool clipped = configuration_.visionConfiguration.useClippedLinears;
  return gemma4SanitizeWeights(std::move(weights), languageModel(), configuration_.textConfiguration.tieWordEmbeddings,
                               [&](const std::string& key) {
                                 // Tested before the language check, so rotary tables are dropped
                                 // from the text weights as well.
                                 if (gemma4Contains(key, "rotary_emb") || gemma4Contains(key, "audio_tower") ||
                                     gemma4Contains(key, "embed_audio"))
                                   return true;
                                 // Text weights are exempt from the bound test, and with clipped
                                 // linears the bounds are kept for all parts.
                                 if (key.rfind("language_model.", 0) == 0 || clipped) return false;
                                 for (const char* bound : {"input_min", "input_max", "output_min", "output_max"})
                                   if (gemma4Contains(key, bound)) return true;
                                 return false;
                               });
}

// Resolved layer by layer, because the key/value head count can differ between layer kinds. The
// list has one entry per hidden layer, in order.
std::vector<std::int64_t> Gemma4::kvHeads() const {
  const LMText::Gemma4TextConfiguration& c = configuration_.textConfiguration;
  const std::vector<std::string> types = c.resolvedLayerTypes();
  std::vector<std::int64_t> heads;
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i)
    heads.push_back(LMText::Gemma4LayerSettings::of(c, types, i).kvHeads);
  return heads;
}

// Only the text model's layers are offered; the vision tower and the embedder are left out.
std::vector<std::shared_ptr<arrays::nn::Module>> Gemma4::loraLayers() const { return languageModel().loraLayers(); }

}  // namespace LMVision
