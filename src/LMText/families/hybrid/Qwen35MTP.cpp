/*
 * Drafts tokens for speculative decoding with a small attention head that runs on the target's
 * hidden states. makeState supplies empty caches, prepareDrafterState runs the whole prompt
 * through the head and leaves a seed token, draftBlock hands that seed out, and commitDrafterState
 * drops refused cache entries, feeds the settled tokens and leaves the next seed. Prefill and
 * commit both go through feed, which keeps the caches, the next position and the seed in
 * agreement. What changes between rounds lives in the caller's state object, while the embedding
 * and output head are borrowed from the target anew on each call.
 */
#include <LMText/families/hybrid/Qwen35MTP.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/PromptCacheTrim.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/speculative/QwenMTP.hpp>

#include <arrays/Arrays.hpp>
#include <jsontext/Parse.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace LMText {

using arrays::Array;
using arrays::nn::Module;

namespace {

// Full-attention layers of the head rotate from the position the drafter
// tracks, not from their cache's offset.
class OffsetRotation : public Qwen35AttentionRotation {
 public:
  OffsetRotation(const LMCommon::RoPELayer& rope, std::int64_t offset) : rope_(rope), offset_(offset) {}
  Array rotate(const Array& x) const override { return rope_(x, offset_); }

 private:
  // Held by reference, so the rotary layer must outlive this object.
  const LMCommon::RoPELayer& rope_;
  std::int64_t offset_;
};

// Works on a copy, so the caller's settings keep the target's own layer count. A head count of 0
// still gives one layer, and an interval of 1 makes (i + 1) % 1 == 0 hold for each of them.
Qwen35TextConfiguration predictorConfiguration(Qwen35TextConfiguration c) {
  c.hiddenLayers = std::max<std::int64_t>(1, c.mtpNumHiddenLayers);
  c.fullAttentionInterval = 1;
  return c;
}

// The cast is unchecked and relies on the constructor having set an RMSNorm under each name used
// here.
Array headNorm(const Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

// The layer may be plain or quantized, and the two share no call operator through Module, so the
// concrete type is found at run time.
Array headEmbed(const Module& embedding, const Array& ids) {
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(&embedding)) return (*plain)(ids);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedEmbedding*>(&embedding)) return (*quantized)(ids);
  throw std::invalid_argument("the input embedding is not an embedding layer");
}

// Slicing a range of one keeps the position axis: of 5 positions it takes [4, 5), leaving length 1
// on axis 1.
Array headLastPosition(const Array& x) { return arrays::sliceAxis(x, 1, x.dim(1) - 1, x.dim(1)); }

}  // namespace

// MARK: - Predictor

Qwen35MTPPredictor::Qwen35MTPPredictor(const Qwen35TextConfiguration& configuration)
    : hasOwnEmbedding_(configuration.mtpUseDedicatedEmbeddings) {
  const Qwen35TextConfiguration c = predictorConfiguration(configuration);
  const std::int64_t H = c.hiddenSize;
  if (hasOwnEmbedding_) setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, H));
  // Takes twice the hidden size because the embedding and the hidden state are joined on their
  // last axis: with a hidden size of 4096, 8192 values come in and 4096 go out.
  setChild("fc", std::make_shared<arrays::nn::Linear>(2 * H, H, false));
  std::vector<std::shared_ptr<Module>> layers;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Qwen35DecoderLayer>(c, i, /*forceFullAttention=*/true));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<RMSNorm>(H, c.rmsNormEps));
  setChild("pre_fc_norm_embedding", std::make_shared<RMSNorm>(H, c.rmsNormEps));
  setChild("pre_fc_norm_hidden", std::make_shared<RMSNorm>(H, c.rmsNormEps));
}

const LMCommon::RoPELayer& Qwen35MTPPredictor::rope() const {
  // Taking the front is valid because the reduced configuration has at least one layer. All layers
  // are built from the same configuration, so the first one's rotary embedding serves for all.
  const auto& layer = static_cast<const Qwen35DecoderLayer&>(*children("layers").front());
  return static_cast<const Qwen35Attention&>(*layer.child("self_attn")).rope();
}

Array Qwen35MTPPredictor::operator()(const Array& embeddings, const Array& hidden, LMCommon::KVCacheList& cache,
                                     std::int64_t offset) const {
  // The temporary rotation lives until the full call has returned, which covers every layer that
  // holds a pointer to it.
  return (*this)(embeddings, hidden, cache, OffsetRotation(rope(), offset));
}

Array Qwen35MTPPredictor::operator()(const Array& embeddings, const Array& hidden, LMCommon::KVCacheList& cache,
                                     const Qwen35AttentionRotation& rotation) const {
  const auto& layers = children("layers");
  // Checked up front because the loop indexes the caches by layer; a shorter list would be read
  // past its end.
  if (cache.size() != layers.size())
    throw std::invalid_argument("Qwen35MTPPredictor: " + std::to_string(cache.size()) + " caches for " +
                                std::to_string(layers.size()) + " layers");
  // The embedding comes first and the hidden state second. The weights of "fc" depend on this
  // order, and swapping the two would give wrong output with no shape error.
  Array x = applyLinear(
      *this, "fc",
      arrays::concatenate(
          {headNorm(*this, "pre_fc_norm_embedding", embeddings), headNorm(*this, "pre_fc_norm_hidden", hidden)}, -1));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = static_cast<const Qwen35DecoderLayer&>(*layers[i]);
    // The mask is built for each layer from that layer's own cache, before the layer call that is
    // handed the same cache.
    const LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(x, cache[i].get(), std::nullopt, false);
    x = layer(x, mask, std::nullopt, cache[i].get(), std::nullopt, &rotation);
  }
  // The result is still a hidden state; turning it into a token is left to the target's output
  // head.
  return headNorm(*this, "norm", x);
}

// MARK: - Drafter

Qwen35MTPDraftModel::Qwen35MTPDraftModel(const Qwen35TextConfiguration& configuration, bool preconvertedNorms)
    : configuration_(configuration), preconvertedNorms_(preconvertedNorms) {
  // The child's name has to match the "mtp." prefix of the weights that sanitize keeps.
  setChild("mtp", std::make_shared<Qwen35MTPPredictor>(configuration_));
}

const Qwen35MTPPredictor& Qwen35MTPDraftModel::predictor() const {
  return static_cast<const Qwen35MTPPredictor&>(*child("mtp"));
}

// A text model is tried first, then a vision-language model, whose inner text model is used. The
// returned pointers own nothing and point into the target, so they must not be kept beyond its
// life.
Qwen35MTPDraftModel::Borrowed Qwen35MTPDraftModel::borrow(LMCommon::LanguageModel& target) const {
  Qwen35TextModel* text = dynamic_cast<Qwen35TextModel*>(&target);
  if (!text)
    if (auto* vision = dynamic_cast<Qwen35Model*>(&target)) text = &vision->languageModel();
  if (!text)
    throw LMCommon::MTPDrafterTargetError("Qwen35MTPDraftModel requires a Qwen35 target, got " +
                                          target.LanguageModel::typeName());
  return borrowFrom(*text);
}

Qwen35MTPDraftModel::Borrowed Qwen35MTPDraftModel::borrowFrom(const Qwen35TextModel& text) {
  // With tied embeddings the head is null, which tells the sampling code to use the embedding for
  // output as well.
  const Module* head = text.configuration().tieWordEmbeddings ? nullptr : text.child("lm_head").get();
  return Borrowed{text.inner().child("embed_tokens").get(), head};
}

// Both feed and chain reach the head through this method, so an override changes prefill, commit
// and drafting together.
Array Qwen35MTPDraftModel::runHead(const Array& embeddings, const Array& hidden, LMCommon::KVCacheList& cache,
                                   std::int64_t offset, const std::optional<Array>&) const {
  return predictor()(embeddings, hidden, cache, offset);
}

const Module& Qwen35MTPDraftModel::inputEmbedding(const Borrowed& borrowed) const {
  // This choice concerns the input side only. Even with an embedding of its own, the drafter turns
  // hidden states into tokens with the target's embedding or head.
  return predictor().hasOwnEmbedding() ? *predictor().child("embed_tokens") : *borrowed.targetEmbedTokens;
}

LMCommon::KVCacheList Qwen35MTPDraftModel::freshCaches() const {
  LMCommon::KVCacheList caches;
  // One cache per layer, the count the predictor insists on.
  for (std::size_t i = 0; i < predictor().layerCount(); ++i)
    caches.push_back(std::make_shared<LMCommon::KVCacheSimple>());
  return caches;
}

LMCommon::MTPDrafterState Qwen35MTPDraftModel::makeState(const LMCommon::GenerateParameters*) {
  return LMCommon::MTPDrafterState(freshCaches(), 0, 0);
}

void Qwen35MTPDraftModel::feed(const Borrowed& borrowed, const Array& tokens, const Array& hidden, std::int64_t offset,
                               const std::optional<Array>& deltas, LMCommon::MTPDrafterState& state,
                               const LMCommon::LogitSampler& sampler) const {
  const Array out = runHead(headEmbed(inputEmbedding(borrowed), tokens), hidden, state.cache, offset, deltas);
  // A prompt of 5 tokens fed at offset 0 leaves the next position at 5, the offset at which the
  // next commit continues.
  state.nextPosition = offset + tokens.dim(1);
  state.seedHidden = headLastPosition(out);
  // Sampled from the last position alone: the earlier ones are run only to fill the caches.
  state.seedToken = LMCommon::sampleMTPSeed(*state.seedHidden, *borrowed.targetEmbedTokens, borrowed.lmHead, sampler);
  // Everything just fed is settled, so the next commit has nothing of it to trim.
  state.proposalAppended = 0;
}

void Qwen35MTPDraftModel::prepareDrafterState(LMCommon::LanguageModel& target, const Array& promptTokens,
                                              const Array& targetHidden, const Array& firstBonus,
                                              const std::optional<Array>&, LMCommon::MTPDrafterState& state,
                                              const LMCommon::LogitSampler& sampler) {
  const Borrowed borrowed = borrow(target);
  const Array prompt = LMCommon::normalizedMTPTokenBatch(promptTokens);
  // For a prompt a b c and a first bonus token d, P is 3: the head reads b c d against hidden
  // states 0, 1 and 2, and the next position becomes 3.
  const std::int64_t P = prompt.dim(1);
  // An empty prompt leaves the state as it was, without a new seed. The target has already been
  // checked by then, so a wrong one still throws.
  if (P == 0) return;
  // The hidden state of position j pairs with the token at j + 1.
  const Array next = arrays::concatenate(
      {arrays::sliceAxis(prompt, 1, 1, P), arrays::astype(LMCommon::normalizedMTPColumn(firstBonus), prompt.dtype())},
      1);
  // The prompt's positions are plain counts from 0.
  feed(borrowed, next, arrays::sliceAxis(targetHidden, 1, 0, P), 0, std::nullopt, state, sampler);
}

Array Qwen35MTPDraftModel::chain(const Borrowed& borrowed, const Array& lastToken, const Array& lastHidden,
                                 std::int64_t queryOffset, std::int64_t blockSize, const std::optional<Array>& deltas,
                                 const LMCommon::LogitSampler& sampler, LMCommon::KVCacheList& cache) const {
  // Captures the deltas by reference, which is valid because the lambda is used only during the
  // call below.
  const auto forward = [this, &deltas](const Array& embedded, const Array& hidden, LMCommon::KVCacheList& caches,
                                       std::int64_t offset) {
    return runHead(embedded, hidden, caches, offset, deltas);
  };
  return LMCommon::draftMTPTokenBlock(*borrowed.targetEmbedTokens, borrowed.lmHead, inputEmbedding(borrowed), lastToken,
                                      lastHidden, queryOffset, blockSize, sampler, cache, forward);
}

Array Qwen35MTPDraftModel::draftBlock(LMCommon::LanguageModel& target, const Array& lastToken, const Array& lastHidden,
                                      const LMCommon::SharedKV&, const std::optional<Array>& deltas,
                                      std::int64_t queryOffset, std::int64_t blockSize,
                                      LMCommon::MTPDrafterState& state, const LMCommon::LogitSampler& sampler) {
  const Borrowed borrowed = borrow(target);
  // The seed was computed by the last feed, so handing it out runs no layer and adds nothing to
  // the caches. It is good for one call: a second call without a commit in between takes the
  // longer path below.
  if (state.seedToken) {
    const Array seed = *state.seedToken;
    state.seedToken.reset();
    state.seedHidden.reset();
    state.proposalAppended = 0;
    return seed;
  }
  // The block size counts the last token too, so below 2 there is nothing to draft. The result
  // keeps the batch dimension and has zero columns.
  if (blockSize < 2) return arrays::zeros({LMCommon::normalizedMTPColumn(lastToken).dim(0), 0}, arrays::Dtype::Int32);
  const Array drafted = chain(borrowed, lastToken, lastHidden, queryOffset, blockSize, deltas, sampler, state.cache);
  // Records how many cache entries are provisional, so that commit can take back the refused ones.
  // A block size of 4 gives 3.
  state.proposalAppended = blockSize - 1;
  state.nextPosition += blockSize - 1;
  return drafted;
}

Array Qwen35MTPDraftModel::draftBlock(LMCommon::LanguageModel& target, const Array& lastToken, const Array& lastHidden,
                                      const LMCommon::SharedKV&, const std::optional<Array>& deltas,
                                      std::int64_t queryOffset, std::int64_t blockSize,
                                      const LMCommon::LogitSampler& sampler) {
  const Borrowed borrowed = borrow(target);
  if (blockSize < 2) return arrays::zeros({LMCommon::normalizedMTPColumn(lastToken).dim(0), 0}, arrays::Dtype::Int32);
  // Without a state to carry, the chain runs on caches that are dropped on return, so there is
  // nothing to commit afterwards.
  LMCommon::KVCacheList caches = freshCaches();
  return chain(borrowed, lastToken, lastHidden, queryOffset, blockSize, deltas, sampler, caches);
}

void Qwen35MTPDraftModel::commitDrafterState(LMCommon::LanguageModel& target, const Array& targetHidden,
                                             const Array& draftTokens, std::int64_t acceptedCount,
                                             const Array& finalToken, const std::optional<Array>& deltas,
                                             LMCommon::MTPDrafterState& state, const LMCommon::LogitSampler& sampler) {
  const Borrowed borrowed = borrow(target);
  const std::int64_t appended = state.proposalAppended;
  // With 3 provisional entries and 1 accepted token, 1 is kept, 2 are trimmed and the position
  // moves back by 2. After a seed round nothing is provisional, so this is 0 and no trimming
  // happens.
  const std::int64_t kept = std::min(appended, acceptedCount);
  if (appended > kept) {
    LMCommon::trimPromptCache(state.cache, appended - kept);
    state.nextPosition -= appended - kept;
  }
  const Array final = LMCommon::normalizedMTPColumn(finalToken);
  Array tokens = final;
  // Accepted drafts that the caches do not hold yet must be fed before the final token. After a
  // seed round with 1 accepted token, the head reads that draft and then the final one.
  if (acceptedCount > kept) {
    const Array drafts = LMCommon::normalizedMTPTokenBatch(draftTokens);
    tokens = arrays::concatenate(
        {arrays::astype(arrays::sliceAxis(drafts, 1, kept, acceptedCount), final.dtype()), final}, 1);
  }
  // The slice holds acceptedCount - kept + 1 hidden states, one for each token fed: 2 for an
  // accepted seed, 1 for a refused one. The position is passed by value, so feed can overwrite the
  // field while using the old offset.
  feed(borrowed, tokens, arrays::sliceAxis(targetHidden, 1, kept, acceptedCount + 1), state.nextPosition, deltas, state,
       sampler);
}

LMCommon::WeightMap Qwen35MTPDraftModel::sanitize(LMCommon::WeightMap weights) const {
  // The flag is inverted: norms that are already converted must not have 1 added a second time.
  return LMCommon::qwenMTPSanitizeWeights(std::move(weights), configuration_.mtpNumHiddenLayers,
                                          configuration_.numExperts, !preconvertedNorms_);
}

// MARK: - Registration

namespace {

// False only for a JSON object whose "vision_config" is a non-empty object.
bool lacksVisionConfiguration(const std::string& bytes) {
  const auto json = jsontext::parseOrderedOrDiscarded(bytes);
  // Bytes that do not parse, or parse to something other than an object, count as lacking vision
  // settings, as do a null or an empty "vision_config" below.
  if (json.is_discarded() || !json.is_object()) return true;
  const auto it = json.find("vision_config");
  return it == json.end() || !it->is_object() || it->empty();
}

}  // namespace

conc::Task<void> Qwen35TextMTPRegistration::registerDrafters(LMCommon::MTPDrafterModelTypeRegistry& registry) {
  co_await registry.registerModelType("qwen3_5_text", [](const std::string& bytes) {
    // This key reads the text settings straight from the top-level object, while the keys below go
    // through the record that looks for "text_config" first.
    return std::shared_ptr<LMCommon::MTPDrafterModel>(std::make_shared<Qwen35MTPDraftModel>(
        Qwen35TextConfiguration::decode(LMCommon::JSON5Reader::parse(bytes)), false));
  });
  for (const auto& [type, preconverted] : {std::pair{"qwen3_5_mtp", true}, {"qwen3_5", false}, {"qwen3_5_moe", false}})
    co_await registry.registerModelType(type, lacksVisionConfiguration, [preconverted](const std::string& bytes) {
      return std::shared_ptr<LMCommon::MTPDrafterModel>(std::make_shared<Qwen35MTPDraftModel>(
          Qwen35Configuration::decode(LMCommon::JSON5Reader::parse(bytes)), preconverted));
    });
}

}  // namespace LMText
