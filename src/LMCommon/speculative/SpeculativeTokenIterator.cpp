/*
 * Generates tokens in rounds in which a draft model proposes and a main model verifies.
 * Construction checks that the two cache storages match, prepares the prompt in both models and
 * leaves the unprocessed tokens in y_ and draftY_. After that, next() hands out pending tokens and
 * calls runRound() when the list is used up. Each round extends both caches, trims the rejected
 * positions and sets y_ and draftY_ for the following round. finalizeGeneration() belongs after
 * the last next(), since it uses the pending index to find cached tokens that were not taken.
 */
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>

#include <LMCommon/layers/ArrayIndex.hpp>
#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/generation/TokenIteratorSupport.hpp>
#include <LMCommon/cache/PromptCacheTrim.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Transforms.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

namespace LMCommon {

namespace {

// Picks the last entry of the sequence axis and leaves the batch and vocabulary axes whole.
arrays::Array lastPositionLogits(const arrays::Array& logits) {
  return index(logits, {ArrayIndex::all(), -1, ArrayIndex::all()});
}

// Runs `model` on `text` with a new leading batch axis over the storage's
// caches; the storage counts the positions.
LMOutput runModel(LanguageModel& model, KVCacheStorage& storage, const LMInput::Text& text,
                  const std::optional<LMOutput::State>& state) {
  LMOutput output = runBatched(model, text, storage.cache(), state);
  // Counted after the call, so a model that throws leaves the position count as it was.
  storage.advance(lastDimension(text.tokens));
  return output;
}

std::shared_ptr<KVCacheStorage> storageOver(LanguageModel& model, std::optional<LanguageModel::Caches> cache,
                                            const GenerateParameters& parameters, const KVCachePlan& plan) {
  // An empty list that was passed in is used as it is; a missing one makes the model create its
  // caches.
  LanguageModel::Caches caches = cache ? std::move(*cache) : model.newCache(&parameters);
  return std::make_shared<KVCacheStorage>(std::move(caches), plan);
}

}  // namespace

SpeculativeTokenIterator::SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                                   std::shared_ptr<LanguageModel> draftModel,
                                                   std::optional<Caches> mainCache, std::optional<Caches> draftCache,
                                                   std::optional<LMOutput::State> mainState,
                                                   const GenerateParameters& parameters, std::int64_t numDraftTokens,
                                                   const GenerationComponents& components)
    : y_(input.text),
      draftY_(input.text),
      mainModel_(std::move(mainModel)),
      draftModel_(std::move(draftModel)),
      state_(std::move(mainState)),
      numDraftTokens_(numDraftTokens) {
  const KVCachePlan plan = kvCachePlan(parameters);
  // The models are reached through the members because the parameters were already moved from.
  mainCacheStorage_ = storageOver(*mainModel_, std::move(mainCache), parameters, plan);
  draftCacheStorage_ = storageOver(*draftModel_, std::move(draftCache), parameters, plan);
  start(input, parameters, components);
}

SpeculativeTokenIterator::SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                                   std::shared_ptr<LanguageModel> draftModel,
                                                   std::shared_ptr<KVCacheStorage> mainCacheStorage,
                                                   std::shared_ptr<KVCacheStorage> draftCacheStorage,
                                                   std::optional<LMOutput::State> mainState,
                                                   const GenerateParameters& parameters, std::int64_t numDraftTokens,
                                                   const GenerationComponents& components)
    : y_(input.text),
      draftY_(input.text),
      mainModel_(std::move(mainModel)),
      draftModel_(std::move(draftModel)),
      state_(std::move(mainState)),
      mainCacheStorage_(std::move(mainCacheStorage)),
      draftCacheStorage_(std::move(draftCacheStorage)),
      numDraftTokens_(numDraftTokens) {
  // start() dereferences both storages right away, so a null one has to be refused first.
  if (!mainCacheStorage_ || !draftCacheStorage_)
    throw std::invalid_argument("SpeculativeTokenIterator: a cache storage is missing");
  start(input, parameters, components);
}

void SpeculativeTokenIterator::start(const LMInput& input, const GenerateParameters& parameters,
                                     const GenerationComponents& components) {
  // Both storages work under one plan, made by the caller from the same
  // parameters; two different plans are a programming error of the caller.
  const KVCachePlan& plan = mainCacheStorage_->plan();
  if (!(draftCacheStorage_->plan() == plan))
    throw std::invalid_argument("SpeculativeTokenIterator: the main and draft storages carry different cache plans");
  mainCacheStorage_->beginRequest(plan);
  draftCacheStorage_->beginRequest(plan);

  // Both caches are trimmed by counts from the same round, which fits only if they start level;
  // positions 120 and 118 are refused.
  if (mainCacheStorage_->processedTokenCount() != draftCacheStorage_->processedTokenCount())
    throw KVCacheError("Speculative caches must represent the same processed-token position.");
  // Rejected proposals are removed by trimming, so a cache that cannot shrink would keep wrong
  // guesses. The check comes before either model runs.
  if (!canTrimPromptCache(mainCacheStorage_->cache()) || !canTrimPromptCache(draftCacheStorage_->cache()))
    throw KVCacheError("Speculative decoding requires trimmable KV caches.");

  maxTokens_ = parameters.maxTokens;
  sampler_ = parameters.sampler();
  // Validation precedes the prompt, so bad parameters fail before any prefill work.
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);

  // The measured time covers the prompt work of both models.
  const double startTime = wallClockSeconds();
  preparePrompt(input, parameters.prefill);
  promptPrefillTime_ = wallClockSeconds() - startTime;
}

// The processor is cloned because it takes in the tokens it is told about. The pending list and
// its index are copied by value, so both iterators would hand out the same remaining tokens.
SpeculativeTokenIterator::SpeculativeTokenIterator(const SpeculativeTokenIterator& other)
    : y_(other.y_),
      draftY_(other.draftY_),
      mainModel_(other.mainModel_),
      draftModel_(other.draftModel_),
      state_(other.state_),
      mainCacheStorage_(other.mainCacheStorage_),
      draftCacheStorage_(other.draftCacheStorage_),
      processor_(other.processor_ ? other.processor_->copy() : nullptr),
      sampler_(other.sampler_),
      maxTokens_(other.maxTokens_),
      numDraftTokens_(other.numDraftTokens_),
      pendingTokens_(other.pendingTokens_),
      pendingIndex_(other.pendingIndex_),
      mainCommittedPendingTokenCount_(other.mainCommittedPendingTokenCount_),
      draftCommittedPendingTokenCount_(other.draftCommittedPendingTokenCount_),
      promptPrefillTime_(other.promptPrefillTime_),
      telemetry_(other.telemetry_) {}

SpeculativeTokenIterator& SpeculativeTokenIterator::operator=(const SpeculativeTokenIterator& other) {
  // The copy is finished before anything is assigned, so an exception while copying leaves this
  // iterator unchanged.
  if (this != &other) *this = SpeculativeTokenIterator(other);
  return *this;
}

void SpeculativeTokenIterator::preparePrompt(const LMInput& input, const PrefillParameters& prefill) {
  // The processor has to hear the prompt before it shapes the first logits below.
  if (processor_) processor_->prompt(input.text.tokens);
  const std::int64_t promptLength = lastDimension(input.text.tokens);

  // Main model: a prompt it ran whole gives the first token at once, handed
  // out before any round; it is not yet in the main caches.
  Caches mainCaches = mainCacheStorage_->cache();
  PrepareResult mainResult = mainModel_->prepare(input, mainCaches, state_, prefill);
  if (auto* output = std::get_if<LMOutput>(&mainResult.value)) {
    mainCacheStorage_->advance(promptLength);
    arrays::Array logits = lastPositionLogits(output->logits);
    if (processor_) logits = processor_->process(logits);
    arrays::Array token = sampler_->sample(logits);
    if (processor_) processor_->didSample(token);
    y_ = LMInput::Text(token);
    state_ = output->state;
    // Both committed counts stay 0 for this token, so finalizeGeneration() trims nothing for it.
    // It is also y_, which the first round feeds to the main model.
    pendingTokens_.push_back(token.item<std::int64_t>());
  } else {
    LMInput::Text remainder = std::get<LMInput::Text>(std::move(mainResult.value));
    // Counts what prepare has consumed: a prompt of 100 tokens with a remainder of 1 advances by
    // 99. The first round runs the remainder and counts it then.
    mainCacheStorage_->advance(std::max<std::int64_t>(0, promptLength - lastDimension(remainder.tokens)));
    y_ = std::move(remainder);
    if (prefill.progress) prefill.progress(input.text.tokens.size(), input.text.tokens.size());
  }

  // Draft model: no state and no progress reports.
  PrefillParameters draftPrefill = prefill;
  draftPrefill.progress = nullptr;
  Caches draftCaches = draftCacheStorage_->cache();
  PrepareResult draftResult = draftModel_->prepare(input, draftCaches, std::nullopt, draftPrefill);
  if (auto* output = std::get_if<LMOutput>(&draftResult.value)) {
    draftCacheStorage_->advance(promptLength);
    arrays::Array logits = lastPositionLogits(output->logits);
    if (processor_) logits = processor_->process(logits);
    arrays::Array token = sampler_->sample(logits);
    draftY_ = LMInput::Text(token);
    // Starts the computation without waiting, as the value is not needed here.
    arrays::asyncEval(token);
  } else {
    LMInput::Text remainder = std::get<LMInput::Text>(std::move(draftResult.value));
    draftCacheStorage_->advance(std::max<std::int64_t>(0, promptLength - lastDimension(remainder.tokens)));
    draftY_ = std::move(remainder);
  }

  // Reading the main storage's plan is enough, because start() has refused unequal plans.
  // Configuration is applied after prefill and before the caches are checked against the plan.
  const KVCachePlan& plan = mainCacheStorage_->plan();
  mainCacheStorage_->applyConfiguration(plan);
  validateKVCachePlan(plan, mainCacheStorage_->cache());
  draftCacheStorage_->applyConfiguration(plan);
  validateKVCachePlan(plan, draftCacheStorage_->cache());
}

std::optional<SpeculativeDecodingTelemetry> SpeculativeTokenIterator::speculativeDecodingTelemetry() const {
  if (telemetry_.roundCount > 0) return telemetry_;
  return std::nullopt;
}

std::optional<std::int64_t> SpeculativeTokenIterator::next() {
  // Compares the emitted count, so a discarded token frees one place in the budget. A maximum of 0
  // ends before any token.
  if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;

  std::int64_t token = 0;
  if (pendingIndex_ < static_cast<std::int64_t>(pendingTokens_.size())) {
    token = pendingTokens_[static_cast<std::size_t>(pendingIndex_++)];
  } else {
    // All earlier pending tokens are taken by now, so the committed counts that describe them go
    // back to 0 together with the list. If the round throws, finalizeGeneration() then finds
    // nothing to trim.
    pendingTokens_.clear();
    pendingIndex_ = 0;
    mainCommittedPendingTokenCount_ = 0;
    draftCommittedPendingTokenCount_ = 0;
    runRound();
    // The list stays empty when the round had no room for a single proposal.
    if (pendingTokens_.empty()) return std::nullopt;
    token = pendingTokens_.front();
    pendingIndex_ = 1;
  }
  telemetry_.recordGeneratedToken();
  return token;
}

// Decides the next tokens in four steps: draft n proposals, verify them in one main-model call,
// keep the matching prefix plus one main-model token, and bring both caches back to the kept
// positions.
void SpeculativeTokenIterator::runRound() {
  const std::int64_t budget = maxTokens_ ? *maxTokens_ - telemetry_.emittedTokenCount : numDraftTokens_;
  // With a maximum of 10, 9 tokens emitted and 4 draft tokens configured, n is 1. The round may
  // still decide 2 tokens, and next() hands out just the first. If numDraftTokens_ is below 1, no
  // round runs.
  const std::int64_t n = std::min(budget, numDraftTokens_);
  if (n < 1) return;

  // Drafting sees a processor copy of its own, so the real one only ever
  // hears the tokens that are kept.
  std::unique_ptr<LogitProcessor> draftProcessor = processor_ ? processor_->copy() : nullptr;
  // Draft state lives for one round; the next round starts again without any.
  std::optional<LMOutput::State> draftState;
  std::vector<arrays::Array> drafts;
  drafts.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // The first call consumes all of draftY_, later calls one proposal each. The last proposal is
    // not fed back, so the draft caches end up with n - 1 of the n proposals.
    LMOutput output = runModel(*draftModel_, *draftCacheStorage_, draftY_, draftState);
    draftState = std::move(output.state);
    arrays::Array logits = lastPositionLogits(output.logits);
    if (draftProcessor) logits = draftProcessor->process(logits);
    arrays::Array token = sampler_->sample(logits);
    if (draftProcessor) draftProcessor->didSample(token);
    arrays::asyncEval(token);
    drafts.push_back(token);
    draftY_ = LMInput::Text(token);
  }

  // One main-model call over the last decided token(s) and every proposal.
  std::vector<arrays::Array> pieces{y_.tokens};
  pieces.insert(pieces.end(), drafts.begin(), drafts.end());
  const LMInput::Text verification(arrays::concatenate(pieces, 0));
  const std::int64_t length = lastDimension(verification.tokens);
  // The logits at a position choose the token after it, so checking starts at the last token of
  // y_. With 5 tokens in y_ and n = 2, length is 7 and positions 4, 5 and 6 are sampled.
  const std::int64_t firstChecked = length - (n + 1);
  LMOutput output = runModel(*mainModel_, *mainCacheStorage_, verification, state_);
  state_ = std::move(output.state);

  arrays::Array mainTokens;
  if (processor_) {
    // Each position's logits may depend on the tokens sampled before it, so positions are handled
    // in order. A copy is used because samples after the first mismatch are thrown away.
    std::unique_ptr<LogitProcessor> verifier = processor_->copy();
    std::vector<arrays::Array> sampled;
    for (std::int64_t i = 0; i <= n; ++i) {
      arrays::Array logits =
          verifier->process(index(output.logits, {ArrayIndex::all(), firstChecked + i, ArrayIndex::all()}));
      arrays::Array token = sampler_->sample(logits);
      verifier->didSample(token);
      sampled.push_back(token);
    }
    mainTokens = arrays::concatenate(sampled, 0);
  } else {
    // Without a processor the positions do not depend on each other, so all n + 1 rows are sampled
    // in one call after the batch axis is dropped.
    mainTokens = sampler_->sample(arrays::squeeze(arrays::sliceAxis(output.logits, 1, firstChecked, length), 0));
  }

  arrays::Array draftTokens = arrays::concatenate(drafts, 0);
  // Evaluates both arrays together before their values are read for the comparison.
  arrays::eval(mainTokens, draftTokens);
  const std::vector<std::int64_t> mainIds = mainTokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>();
  const std::vector<std::int64_t> draftIds = draftTokens.astype(arrays::Dtype::Int64).toVector<std::int64_t>();

  std::int64_t accepted = 0;
  // Main ids 5, 7, 9, 2 against drafts 5, 7, 8 accept 2 proposals and leave 5, 7, 9 pending. The
  // bound on n also keeps the index valid, as there is one main id more than there are drafts.
  while (accepted < n && mainIds[static_cast<std::size_t>(accepted)] == draftIds[static_cast<std::size_t>(accepted)]) {
    if (processor_) processor_->didSample(drafts[static_cast<std::size_t>(accepted)]);
    pendingTokens_.push_back(draftIds[static_cast<std::size_t>(accepted)]);
    ++accepted;
  }
  // The main model's own choice after the accepted prefix.
  arrays::Array bonus = arrays::sliceAxis(mainTokens, 0, accepted, accepted + 1);
  // The real processor hears the kept tokens in output order, ending with this one, so the next
  // round starts from the right history.
  if (processor_) processor_->didSample(bonus);
  pendingTokens_.push_back(mainIds[static_cast<std::size_t>(accepted)]);

  const bool allAccepted = accepted == n;
  // Counts the pending tokens that are already in the main caches; the bonus token has not been
  // run yet and is left out.
  mainCommittedPendingTokenCount_ = accepted;
  // When all proposals are accepted, the draft model has not run the last one: 3 of 3 accepted
  // gives 2 here.
  draftCommittedPendingTokenCount_ = allAccepted ? std::max<std::int64_t>(0, accepted - 1) : accepted;
  telemetry_.recordRound(n, accepted, n + 1);

  // The draft model has processed its proposals but not the main model's
  // token after them; the main model has processed everything it checked.
  mainCacheStorage_->trim(n - accepted);
  // One less than for the main caches, since the last proposal was not cached: with n = 3 and none
  // accepted, the main caches drop 3 positions and the draft caches 2.
  draftCacheStorage_->trim(std::max<std::int64_t>(0, n - accepted - 1));
  const KVCachePlan& plan = mainCacheStorage_->plan();
  // Conversions follow the trims, so they work on caches without rejected positions.
  mainCacheStorage_->applyDueConversions(plan);
  draftCacheStorage_->applyDueConversions(plan);

  y_ = LMInput::Text(bonus);
  // After a fully accepted round the draft model has not yet seen its own
  // last proposal.
  draftY_ = allAccepted ? LMInput::Text(arrays::concatenate({arrays::reshape(drafts.back(), {1}), bonus}, 0))
                        : LMInput::Text(bonus);
}

// Trims the cached tokens that were decided but not taken. With 3 of 3 proposals accepted and 1
// token taken, the main caches drop 2 positions and the draft caches 1.
void SpeculativeTokenIterator::finalizeGeneration() {
  // discardGeneratedToken() does not move this index, so a discarded token still counts as taken
  // and stays cached.
  const std::int64_t taken = pendingIndex_;
  const std::int64_t mainExcess = mainCommittedPendingTokenCount_ - std::min(mainCommittedPendingTokenCount_, taken);
  if (mainExcess >= 1) mainCacheStorage_->trim(mainExcess);
  const std::int64_t draftExcess = draftCommittedPendingTokenCount_ - std::min(draftCommittedPendingTokenCount_, taken);
  if (draftExcess >= 1) draftCacheStorage_->trim(draftExcess);
  // The caches now hold only the taken ones.
  mainCommittedPendingTokenCount_ -= mainExcess;
  // Lowering the counts makes a second call find no excess, so nothing is trimmed twice.
  draftCommittedPendingTokenCount_ -= draftExcess;
}

}  // namespace LMCommon
