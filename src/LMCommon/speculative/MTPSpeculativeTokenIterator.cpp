/*
 * Generates tokens by letting a drafter propose a block that the main model checks in a single
 * pass. The constructor runs the prompt and queues the first sample; next() hands out queued
 * tokens and, once the queue is empty, runs a round that refills it. A round drafts, verifies,
 * keeps the accepted positions in the main cache and cuts the shared keys and values to match.
 * When speculation cannot go on, the iterator enters passthrough for good and decodes one token at
 * a time. Throughout, y_ is the newest sampled token, not yet run through the main model.
 */
#include <LMCommon/speculative/MTPSpeculativeTokenIterator.hpp>

#include <LMCommon/layers/ArrayIndex.hpp>
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/generation/TokenIteratorSupport.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>
#include <LMCommon/cache/PromptCacheRewind.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Transforms.hpp>

#include <algorithm>
#include <iostream>
#include <limits>
#include <utility>
#include <variant>

namespace LMCommon {

namespace {

// These reasons go to enterPassthrough(), which prints the first one and keeps the latest.
const char* const greedyOnlyReason = "Qwen MTP currently requires temperature == 0; generating without speculation";
const char* const noPrefillStateReason = "target did not emit drafter state for Qwen MTP prompt prefill";
const char* const shortPrefillReason = "target did not emit full prompt hidden states for Qwen MTP prefill";
const char* const noDrafterStateReason = "main model did not emit drafter state";
const char* const noSharedKVReason = "main model did not emit shared target K/V";
const char* const cannotStageReason = "main KV cache cannot stage a speculative round; continuing without speculation";
const char* const noSourceIndicesReason =
    "main model did not report which cache entries its shared K/V came from; continuing without speculation";
// The layer kind looked up in the shared keys and values and in their offsets; a drafter that
// requires shared entries cannot draft without it.
const char* const fullAttention = "full_attention";

// Brings a sampled token to the host as an integer. Flattening makes its shape irrelevant, but the
// array must hold at least one element.
std::int64_t tokenValue(const arrays::Array& token) {
  arrays::eval(token);
  return token.astype(arrays::Dtype::Int64).reshape({-1}).toVector<std::int64_t>().front();
}

// Adds the flag to whatever the state already holds, so entries from the previous pass travel on
// into the next one.
LMOutput::State withEmitFlag(LMOutput::State state) {
  state.set(mtpEmitFlagKey, std::optional<bool>(true));
  return state;
}

}  // namespace

MTPSpeculativeTokenIterator::MTPSpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                                         std::shared_ptr<MTPDrafterModel> drafter,
                                                         std::optional<Caches> mainCache,
                                                         const GenerateParameters& parameters, std::int64_t blockSize,
                                                         const GenerationComponents& components)
    : y_(input.text), mainModel_(std::move(mainModel)), drafter_(std::move(drafter)) {
  const KVCachePlan plan = kvCachePlan(parameters);
  Caches caches = mainCache ? std::move(*mainCache) : mainModel_->newCache(&parameters);
  mainCacheStorage_ = std::make_shared<KVCacheStorage>(std::move(caches), plan);
  mainCacheStorage_->beginRequest(plan);

  // drafterState_ stays empty for a stateless drafter, which is why later code tests both the cast
  // and the state before it uses the stateful calls.
  if (auto* stateful = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get()))
    drafterState_ = stateful->makeState(&parameters);

  sampler_ = parameters.sampler();
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  maxTokens_ = parameters.maxTokens;

  // The block never outgrows the drafter's cap, nor a sliding window: every
  // verified position must still be visible to the last one.
  std::int64_t block = blockSize;
  if (auto cap = drafter_->maximumBlockSize()) block = std::min(block, *cap);
  std::optional<std::int64_t> smallestWindow;
  for (const auto& leaf : kvCacheLeaves(mainCacheStorage_->cache()))
    if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(leaf.cache.get()))
      if (auto size = rotating->maxSize()) smallestWindow = std::min(smallestWindow.value_or(*size), *size);
  // With windows of 8 and 32 and a requested block of 16, the smaller window decides: min(16, 9) =
  // 9, which is one pending token plus 8 proposals. A window below 1 limits the block to 2.
  if (smallestWindow)
    block = *smallestWindow + 1 >= 2 ? std::min(block, *smallestWindow + 1) : std::min<std::int64_t>(block, 2);
  blockSize_ = block;

  // A trial round, committed with zero positions, shows whether the caches can be staged before
  // the prompt is paid for. Here a failure is an error to the caller; later in generation it
  // merely ends speculation. Native rewinding works without staging and skips the trial.
  if (!nativeRewindApplies(blockSize_ - 1)) {
    auto round = mainCacheStorage_->beginRound(blockSize_);
    if (!round) throw KVCacheError("MTP speculative decoding requires a stageable main KV cache.");
    mainCacheStorage_->commit(round, 0);
  }

  const double startTime = wallClockSeconds();
  PrefillParameters prefill = parameters.prefill;
  // Such a drafter needs a hidden state for each prompt token, so the prompt must go through in
  // one unchunked pass. The caller's chunking settings are replaced and just the progress callback
  // is carried over.
  if (drafter_->requiresPromptPrefill()) {
    prefill = PrefillParameters{};
    prefill.stepSize = std::numeric_limits<std::int64_t>::max();
    prefill.chunking = PrefillParameters::Chunking::unchunked;
    prefill.progress = parameters.prefill.progress;
  }
  preparePrompt(input, prefill);
  promptPrefillTime_ = wallClockSeconds() - startTime;

  // Comes after the prompt pass, so tokens it has queued are still handed out and the later ones
  // come from plainStep().
  if (drafter_->requiresGreedySampling() && parameters.temperature != 0) enterPassthrough(greedyOnlyReason);
}

// A copy shares the models and the main cache storage with its source, and the drafter's layer
// caches too, so a step taken by one moves the caches under the other. The processor is cloned
// because it records sampled tokens; the queue, counters and telemetry are separate values.
MTPSpeculativeTokenIterator::MTPSpeculativeTokenIterator(const MTPSpeculativeTokenIterator& other)
    : y_(other.y_),
      mainModel_(other.mainModel_),
      drafter_(other.drafter_),
      mainState_(other.mainState_),
      mainCacheStorage_(other.mainCacheStorage_),
      drafterState_(other.drafterState_),
      processor_(other.processor_ ? other.processor_->copy() : nullptr),
      sampler_(other.sampler_),
      maxTokens_(other.maxTokens_),
      blockSize_(other.blockSize_),
      pendingTokens_(other.pendingTokens_),
      pendingIndex_(other.pendingIndex_),
      committedPendingTokenCount_(other.committedPendingTokenCount_),
      passthrough_(other.passthrough_),
      passthroughLoggedOnce_(other.passthroughLoggedOnce_),
      lastRoundAccepted_(other.lastRoundAccepted_),
      promptPrefillTime_(other.promptPrefillTime_),
      telemetry_(other.telemetry_),
      acceptedCount_(other.acceptedCount_),
      proposedCount_(other.proposedCount_),
      passthroughReason_(other.passthroughReason_) {}

MTPSpeculativeTokenIterator& MTPSpeculativeTokenIterator::operator=(const MTPSpeculativeTokenIterator& other) {
  // The temporary selects move assignment; without one this line would call itself endlessly.
  // Building the copy first also leaves the target untouched if copying throws.
  if (this != &other) *this = MTPSpeculativeTokenIterator(other);
  return *this;
}

// Tells whether the main model can itself undo k rejected positions on the live caches, which
// replaces staging. It needs a rewind capacity of at least k, at least one MambaCache, and
// trimmable caches everywhere else. With a capacity of 3, k = 3 can pass and k = 4 cannot; a model
// without a MambaCache uses staged rounds.
bool MTPSpeculativeTokenIterator::nativeRewindApplies(std::int64_t k) const {
  const auto* rewinding = dynamic_cast<const SpeculativeCacheRewindModel*>(mainModel_.get());
  const std::int64_t capacity = rewinding ? rewinding->maximumNativeTargetCacheRewind() : 0;
  if (k > capacity) return false;
  bool anyStateSpace = false;
  for (const auto& cache : mainCacheStorage_->cache()) {
    const bool stateSpace = dynamic_cast<const MambaCache*>(cache.get()) != nullptr;
    anyStateSpace = anyStateSpace || stateSpace;
    if (!stateSpace && !cache->isTrimmable()) return false;
  }
  return anyStateSpace;
}

// Samples from the last position. process() and didSample() must stay paired, once per generated
// token, because the processor's record of earlier tokens shapes the next logits.
arrays::Array MTPSpeculativeTokenIterator::sampleLast(const arrays::Array& logits) {
  arrays::Array last = index(logits, {ArrayIndex::all(), -1, ArrayIndex::all()});
  if (processor_) last = processor_->process(last);
  arrays::Array token = sampler_->sample(last);
  if (processor_) processor_->didSample(token);
  return token;
}

// Runs the prompt and leaves one or two sampled tokens in the queue. prepare() either returns an
// output, meaning the whole prompt has been run, or the tail that still has to be run here. The
// drafter is then primed if it asks for the prompt, and last the cache plan is applied and
// checked.
void MTPSpeculativeTokenIterator::preparePrompt(const LMInput& input, const PrefillParameters& prefill) {
  if (processor_) processor_->prompt(input.text.tokens);
  const std::int64_t promptLength = lastDimension(input.text.tokens);
  const LMOutput::State flagState = withEmitFlag({});
  const bool handOverPrompt = drafter_->requiresPromptPrefill();
  KVCacheStorage& storage = *mainCacheStorage_;

  Caches caches = storage.cache();
  // Drafting state is requested in this pass only for a drafter that wants the prompt; otherwise
  // the pass over the tail, or an extra pass over the first token, requests it.
  PrepareResult result =
      mainModel_->prepare(input, caches, handOverPrompt ? std::optional(flagState) : std::nullopt, prefill);
  if (auto* output = std::get_if<LMOutput>(&result.value)) {
    storage.advance(promptLength);
    arrays::Array first = sampleLast(output->logits);
    y_ = LMInput::Text(first);
    mainState_ = output->state;
    const std::int64_t firstId = tokenValue(first);
    // Nothing was dropped, so this call just cuts the shared entries to the cache window and
    // checks that their sources are known. On failure the first token is still delivered, and
    // decoding goes on without the state.
    if (!rebaseSharedKV({})) {
      enterPassthrough(noSourceIndicesReason);
      mainState_.reset();
      pendingTokens_.push_back(firstId);
    } else if (mainState_ && mainState_->get(mtpLastHiddenStatesKey) && mainState_->get(mtpSharedKVStatesKey)) {
      pendingTokens_.push_back(firstId);
    } else {
      // The prompt pass published nothing to draft from: one more pass over
      // the first token does, and its sample becomes the second token.
      const LMOutput::State state = withEmitFlag(mainState_.value_or(flagState));
      LMOutput second = runBatched(*mainModel_, y_, storage.cache(), state);
      // The first token is now in the main cache as well, so the processed count must grow with
      // it; queryOffset in runRound() falls back on that count.
      storage.advance(lastDimension(y_.tokens));
      mainState_ = second.state;
      if (!rebaseSharedKV({})) {
        enterPassthrough(noSourceIndicesReason);
        mainState_.reset();
      }
      arrays::Array secondToken = sampleLast(second.logits);
      y_ = LMInput::Text(secondToken);
      pendingTokens_.push_back(firstId);
      pendingTokens_.push_back(tokenValue(secondToken));
      // The first token is queued but already in the cache, while the second is not. If generation
      // stops before the first is taken, finalizeGeneration() has one position to undo.
      committedPendingTokenCount_ = 1;
    }
  } else {
    LMInput::Text remainder = std::get<LMInput::Text>(std::move(result.value));
    // Counts what prepare() has run and leaves the tail to the advance after the next pass: a
    // prompt of 1000 with a tail of 1 advances by 999, then by 1.
    storage.advance(std::max<std::int64_t>(0, promptLength - lastDimension(remainder.tokens)));
    y_ = remainder;
    LMOutput last = runBatched(*mainModel_, remainder, storage.cache(), flagState);
    storage.advance(lastDimension(remainder.tokens));
    arrays::Array first = sampleLast(last.logits);
    y_ = LMInput::Text(first);
    mainState_ = last.state;
    if (!rebaseSharedKV({})) {
      enterPassthrough(noSourceIndicesReason);
      mainState_.reset();
    }
    pendingTokens_.push_back(tokenValue(first));
    if (prefill.progress) prefill.progress(input.text.tokens.size(), input.text.tokens.size());
  }

  if (handOverPrompt) {
    auto* stateful = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get());
    std::optional<arrays::Array> hidden = mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
    if (stateful && drafterState_ && hidden) {
      // A target that published hidden states for fewer positions than the prompt has cannot prime
      // the drafter.
      if (hidden->dim(1) < promptLength) {
        enterPassthrough(shortPrefillReason);
        return;
      }
      try {
        stateful->prepareDrafterState(*mainModel_, input.text.tokens, *hidden, y_.tokens,
                                      mainState_->get(mtpPositionDeltasKey), *drafterState_, *sampler_);
      } catch (const MTPDrafterTargetError& refusal) {
        // A refusal ends speculation, not the request: the first token is already queued and plain
        // decoding follows.
        enterPassthrough(refusal.what());
      }
    } else {
      enterPassthrough(noPrefillStateReason);
    }
  }

  const KVCachePlan& plan = storage.plan();
  // The plan is validated against the caches as this call leaves them, so the two calls must keep
  // their order.
  storage.applyConfiguration(plan);
  validateKVCachePlan(plan, storage.cache());
}

// Empty until a round has been verified; a request that went straight to passthrough reports no
// speculative telemetry.
std::optional<SpeculativeDecodingTelemetry> MTPSpeculativeTokenIterator::speculativeDecodingTelemetry() const {
  if (telemetry_.roundCount > 0) return telemetry_;
  return std::nullopt;
}

std::optional<std::int64_t> MTPSpeculativeTokenIterator::next() {
  // The limit is compared with tokens handed out, not with tokens sampled, so entries still
  // waiting in the queue do not count yet.
  if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;

  std::int64_t token = 0;
  // The queue is emptied before passthrough is looked at, so tokens sampled before speculation
  // ended are not lost.
  if (pendingIndex_ < static_cast<std::int64_t>(pendingTokens_.size())) {
    token = pendingTokens_[static_cast<std::size_t>(pendingIndex_++)];
  } else if (passthrough_) {
    auto step = plainStep();
    if (!step) return std::nullopt;
    token = *step;
  } else {
    // These three are reset together: the index and the committed count both refer to the entries
    // of the current queue.
    pendingTokens_.clear();
    pendingIndex_ = 0;
    committedPendingTokenCount_ = 0;
    runRound();
    if (!pendingTokens_.empty()) {
      token = pendingTokens_.front();
      pendingIndex_ = 1;
    } else if (passthrough_) {
      // The round gave up before queuing anything. Decoding a token in the same call keeps the
      // caller from taking the empty queue for the end of the stream.
      auto step = plainStep();
      if (!step) return std::nullopt;
      token = *step;
    } else {
      return std::nullopt;
    }
  }
  telemetry_.recordGeneratedToken();
  return token;
}

// Runs y_ through the main model, which puts it in the cache, and samples its successor as the new
// y_. The returned token is therefore not in the cache yet.
std::optional<std::int64_t> MTPSpeculativeTokenIterator::plainStep() {
  if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;
  KVCacheStorage& storage = *mainCacheStorage_;
  LMOutput output = runBatched(*mainModel_, y_, storage.cache(), mainState_);
  mainState_ = output.state;
  // Measures the tokens just run, so it must come before y_ is replaced.
  storage.advance(lastDimension(y_.tokens));
  arrays::Array token = sampleLast(output.logits);
  const std::int64_t id = tokenValue(token);
  y_ = LMInput::Text(token);
  storage.applyDueConversions(storage.plan());
  return id;
}

void MTPSpeculativeTokenIterator::runRound() {
  if (passthrough_) return;
  KVCacheStorage& storage = *mainCacheStorage_;
  discardSpeculativeCheckpoints(storage.cache());

  // k counts proposals; a round verifies k + 1 positions, y_ included, and can yield k + 1 tokens.
  // With a block of 5 and 3 tokens remaining, k = min(2, 4) = 2, so even full acceptance stays
  // within the limit.
  std::int64_t k = blockSize_ - 1;
  if (maxTokens_) {
    const std::int64_t remaining = *maxTokens_ - telemetry_.emittedTokenCount;
    if (remaining < 1) return;
    k = std::min(remaining - 1, blockSize_ - 1);
    if (k < 1) {
      // With one token remaining, a draft could not add anything. The committed count stays 0,
      // because the token plainStep() returns is not in the cache.
      if (auto step = plainStep()) pendingTokens_.push_back(*step);
      return;
    }
  }

  const std::optional<arrays::Array> hidden = mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
  if (!hidden) {
    enterPassthrough(noDrafterStateReason);
    return;
  }
  const SharedKV shared = mainState_->get(mtpSharedKVStatesKey).value_or(SharedKV{});
  if (drafter_->requiresSharedTargetKV() && !shared.count(fullAttention)) {
    enterPassthrough(noSharedKVReason);
    return;
  }

  // The hidden state that produced y: the last position of the previous
  // pass, or the position after the accepted prefix of the previous round.
  const std::int64_t seedPosition = lastRoundAccepted_ ? *lastRoundAccepted_ : hidden->dim(1) - 1;
  const arrays::Array seedHidden = arrays::sliceAxis(*hidden, 1, seedPosition, seedPosition + 1);
  // The processed count is the fallback; an offset the main model reported for full attention
  // takes precedence.
  std::int64_t queryOffset = storage.processedTokenCount();
  if (auto offsets = mainState_->get(mtpSharedKVOffsetsKey))
    if (auto it = offsets->find(fullAttention); it != offsets->end()) queryOffset = it->second;
  const std::optional<arrays::Array> deltas = mainState_->get(mtpPositionDeltasKey);

  auto* stateful = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get());
  // Drafting reads the main cache's keys and values but never changes it,
  // so a drafter that refuses this target (or what it reported) ends
  // speculation here, before a round is staged, and the request goes on
  // with plain decoding.
  arrays::Array proposals;
  try {
    // The block size passed on includes the pending token, hence k + 1 for k proposals.
    proposals = stateful && drafterState_ ? stateful->draftBlock(*mainModel_, y_.tokens, seedHidden, shared, deltas,
                                                                 queryOffset, k + 1, *drafterState_, *sampler_)
                                          : drafter_->draftBlock(*mainModel_, y_.tokens, seedHidden, shared, deltas,
                                                                 queryOffset, k + 1, *sampler_);
  } catch (const MTPDrafterTargetError& refusal) {
    enterPassthrough(refusal.what());
    return;
  }

  // The native route verifies on the live caches and then takes rejected positions back. The
  // staged route verifies on the round's caches, and its commit says how many positions to keep.
  const bool native = nativeRewindApplies(k);
  std::shared_ptr<KVCacheRound> round;
  if (!native) {
    round = storage.beginRound(k + 1);
    if (!round) {
      enterPassthrough(cannotStageReason);
      mainState_.reset();
      return;
    }
  }
  // Takes the type of y_, so that the two can be joined into one token sequence.
  const arrays::Array flatProposals = arrays::reshape(proposals, {-1}).astype(y_.tokens.dtype());

  LMOutput::State verifyState = withEmitFlag(*mainState_);
  Caches caches;
  if (native) {
    verifyState.set(mtpCacheCheckpointIndexKey, std::optional<std::int64_t>(1));
    caches = storage.cache();
  } else {
    // Clears an index that the previous state may still carry, since a staged round undoes
    // rejections through its commit.
    verifyState.set(mtpCacheCheckpointIndexKey, std::optional<std::int64_t>());
    caches = round->caches();
  }
  const LMInput::Text verification(arrays::concatenate({arrays::reshape(y_.tokens, {-1}), flatProposals}, 0));
  // One pending token and k = 4 give 5 tokens, so checking starts at 5 - 5 = 0. The logits at
  // firstVerified + i are the main model's prediction for proposal i.
  const std::int64_t firstVerified = lastDimension(verification.tokens) - (k + 1);
  LMOutput output = runBatched(*mainModel_, verification, caches, verifyState);
  mainState_ = output.state;
  arrays::eval(flatProposals);
  const std::vector<std::int64_t> proposed = flatProposals.astype(arrays::Dtype::Int64).toVector<std::int64_t>();
  // The loop below reads proposals 0 to k - 1, so a shorter list must not get that far.
  if (static_cast<std::int64_t>(proposed.size()) < k)
    stopOnCacheMisuse("MTPSpeculativeTokenIterator: the drafter returned fewer proposals than asked for");

  // Exact agreement: the main model samples at every verified position in
  // turn, and the first sample that differs from the proposal ends the round.
  std::int64_t accepted = k;
  arrays::Array finalToken;
  // For proposals 7, 9, 4 and samples 7, 9, 5, the queue gets 7, 9, 5, accepted is 2 and
  // finalToken is 5. If all three agree, the pass at i == k adds a fourth token that had no
  // proposal to match.
  for (std::int64_t i = 0; i <= k; ++i) {
    arrays::Array logits = index(output.logits, {ArrayIndex::all(), firstVerified + i, ArrayIndex::all()});
    // The processor has seen the samples made earlier in this round, as it would in plain
    // decoding. Because the loop stops at the first difference, it records just the tokens that
    // are queued.
    if (processor_) logits = processor_->process(logits);
    arrays::Array token = sampler_->sample(logits);
    const std::int64_t id = tokenValue(token);
    if (processor_) processor_->didSample(token);
    pendingTokens_.push_back(id);
    // i == k must be tested first; there is no proposal at index k to compare with.
    if (i == k || id != proposed[static_cast<std::size_t>(i)]) {
      accepted = i;
      finalToken = token;
      break;
    }
  }

  // The accepted tokens at the front of the queue were part of the verify pass and stay in the
  // cache. The last queued token, finalToken, was not run.
  committedPendingTokenCount_ = accepted;
  proposedCount_ += k;
  acceptedCount_ += accepted;
  lastRoundAccepted_ = accepted;
  telemetry_.recordRound(k, accepted, k + 1, 1);

  const std::optional<arrays::Array> newDeltas = mainState_ ? mainState_->get(mtpPositionDeltasKey) : std::nullopt;
  if (stateful && drafterState_) {
    // Falls back to the hidden states from before the round when the verify pass published none.
    const std::optional<arrays::Array> newHidden = mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
    stateful->commitDrafterState(*mainModel_, newHidden.value_or(*hidden), proposals, accepted, finalToken, newDeltas,
                                 *drafterState_, *sampler_);
  }

  const std::int64_t rejected = k - accepted;
  bool rebased = false;
  if (native) {
    // The rewind must undo exactly the rejected count, or the cache would no longer match the
    // tokens handed out. With k = 4 and 2 accepted, 5 positions were run, 2 are undone and the
    // count advances by 3.
    if (rejected > 0 && rewindPromptCache(storage.cache(), rejected) != rejected)
      stopOnCacheMisuse("MTPSpeculativeTokenIterator: the main model could not undo the rejected positions");
    storage.advance(accepted + 1);
    rebased = rebaseSharedKV({rejected, nullptr});
  } else {
    // Keeps the pending token and the accepted proposals. The lengths it reports per cache then
    // bound the shared entries.
    const KVCacheRoundCommit commit = storage.commit(round, accepted + 1);
    rebased = rebaseSharedKV({rejected, &commit.emittedLengths});
  }
  if (!rebased) {
    // The tokens of this round were sampled by the main model and stay valid; what is lost is the
    // basis for another draft.
    enterPassthrough(noSourceIndicesReason);
    mainState_.reset();
  } else {
    storage.applyDueConversions(storage.plan());
  }
  y_ = LMInput::Text(finalToken);
}

// Cuts the published keys and values down to what the main cache still holds: rejected positions
// go from the end, and those beyond the source cache's window go from the front. It returns true
// when there is nothing to adjust, and false when an entry's source cache is unknown. A false
// return leaves mainState_ unchanged, since the new map is stored after the last check.
bool MTPSpeculativeTokenIterator::rebaseSharedKV(const Rebase& rebase) {
  if (!mainState_) return true;
  const std::optional<SharedKV> shared = mainState_->get(mtpSharedKVStatesKey);
  if (!shared) return true;
  const std::optional<MTPLayerKindCounts> sources = mainState_->get(mtpSharedKVSourceIndicesKey);
  if (!sources || sources->empty()) return false;
  for (const auto& entry : *shared)
    if (!sources->count(entry.first)) return false;

  const KVCacheStorage& storage = *mainCacheStorage_;
  SharedKV rebased;
  for (const auto& [kind, keysAndValues] : *shared) {
    const auto& [keys, values] = keysAndValues;
    // The sequence runs along the second-to-last axis, for example axis 2 of a four-dimensional
    // array.
    const int axis = static_cast<int>(keys.ndim()) - 2;
    std::int64_t length = keys.dim(axis);
    if (rebase.dropped > 0) length = std::max<std::int64_t>(length - rebase.dropped, 0);

    const std::int64_t source = sources->at(kind);
    std::int64_t window = 0;
    if (rebase.emittedLengths) {
      // A source outside the commit breaks the main model's contract; the
      // entry cannot be placed, so speculation stops.
      if (source < 0 || source >= static_cast<std::int64_t>(rebase.emittedLengths->size())) return false;
      window = (*rebase.emittedLengths)[static_cast<std::size_t>(source)];
    } else {
      // Reads the processed count, so the storage must have been advanced or rewound before this
      // function is called.
      window = storage.processedTokenCount();
      if (source >= 0 && source < static_cast<std::int64_t>(storage.cache().size()))
        if (auto limit = storage.cache()[static_cast<std::size_t>(source)]->maxSize())
          window = std::min(window, *limit);
    }
    // With 105 entries, 2 dropped and a window of 64, length is 103 and start is 39, which keeps
    // the newest 64. A window larger than the length keeps everything.
    const std::int64_t start = std::max<std::int64_t>(length - window, 0);
    rebased.emplace(kind,
                    std::make_pair(arrays::sliceAxis(keys, axis, start, length),
                                   arrays::sliceAxis(values, static_cast<int>(values.ndim()) - 2, start, length)));
  }
  mainState_->set(mtpSharedKVStatesKey, std::optional<SharedKV>(std::move(rebased)));
  if (rebase.dropped > 0)
    if (auto offsets = mainState_->get(mtpSharedKVOffsetsKey)) {
      // Offsets move back with the dropped positions, 105 to 103 in the same case, and stop at 0.
      for (auto& [kind, offset] : *offsets) offset = std::max<std::int64_t>(offset - rebase.dropped, 0);
      mainState_->set(mtpSharedKVOffsetsKey, std::move(offsets));
    }
  return true;
}

// Ends speculation for the rest of the request; next() reads the flag once the queue is empty. The
// message is printed the first time only, while the stored reason is replaced on each call.
void MTPSpeculativeTokenIterator::enterPassthrough(const std::string& reason) {
  if (!passthroughLoggedOnce_) {
    std::cout << "[MTPSpeculativeTokenIterator] passthrough mode: " << reason << std::endl;
    passthroughLoggedOnce_ = true;
  }
  passthroughReason_ = reason;
  passthrough_ = true;
  discardSpeculativeCheckpoints(mainCacheStorage_->cache());
  if (mainState_) {
    // Tells the main model to stop publishing drafting data and drops what it has published. Other
    // entries stay, because plainStep() still passes this state to the model.
    mainState_->set(mtpEmitFlagKey, std::optional<bool>(false));
    mainState_->set(mtpCacheCheckpointIndexKey, std::optional<std::int64_t>());
    mainState_->set(mtpLastHiddenStatesKey, std::optional<arrays::Array>());
    mainState_->set(mtpSharedKVStatesKey, std::optional<SharedKV>());
    mainState_->set(mtpSharedKVSourceIndicesKey, std::optional<MTPLayerKindCounts>());
    mainState_->set(mtpSharedKVOffsetsKey, std::optional<MTPLayerKindCounts>());
    mainState_->set(mtpPositionDeltasKey, std::optional<arrays::Array>());
  }
}

void MTPSpeculativeTokenIterator::finalizeGeneration() {
  KVCacheStorage& storage = *mainCacheStorage_;
  // With 3 committed tokens and 1 taken, 2 must be undone. The index can also pass the committed
  // count, as when the final token is taken too; the minimum then makes the result 0.
  const std::int64_t untaken = committedPendingTokenCount_ - std::min(pendingIndex_, committedPendingTokenCount_);
  if (untaken >= 1) {
    std::int64_t undone = 0;
    if (nativeRewindApplies(blockSize_ - 1)) {
      undone = storage.trim(untaken);
      // The second way back is tried only when trimming undid nothing, so the same positions are
      // not undone twice.
      if (undone == 0) undone = storage.rewindSpeculativePosition(untaken);
    } else {
      undone = storage.rewind(untaken);
    }
    // Uses the number of positions really undone, so the shared entries follow the cache even if
    // that differs from what was asked.
    rebaseSharedKV({undone, nullptr});
    // The caches now hold only what was taken, so a second call undoes nothing.
    committedPendingTokenCount_ -= undone;
  }
  discardSpeculativeCheckpoints(storage.cache());
}

}  // namespace LMCommon
