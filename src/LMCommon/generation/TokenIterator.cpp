/*
 * Runs the prompt through the model during construction, then generates one token per next() call.
 * prefill() leaves the first drawn token in y_; each next() feeds y_ to step(), which calls the
 * model, advances the storage's position count, applies due cache conversions and draws the
 * following token through processor and sampler. The caches, the count and the processor thus move
 * on together, and y_ holds the one token that is drawn but not yet fed to the model.
 */
#include <LMCommon/generation/TokenIterator.hpp>

#include <LMCommon/layers/ArrayIndex.hpp>
#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>
#include <LMCommon/generation/TokenIteratorSupport.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Memory.hpp>
#include <arrays/Transforms.hpp>
#include <arrays/kernels/StageClock.hpp>

#include <stdexcept>
#include <utility>
#include <variant>

namespace LMCommon {

namespace {

PrefillParameters prefillWithStepSize(std::optional<std::int64_t> stepSize) {
  PrefillParameters prefill;
  prefill.stepSize = stepSize;
  prefill.chunking = PrefillParameters::Chunking::balanced;
  return prefill;
}

}  // namespace

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<Caches> cache,
                             std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : model_(std::move(model)), state_(std::move(state)), y_(input.text) {
  KVCachePlan plan = kvCachePlan(parameters);
  // The model pointer was moved into model_, so only the member may be used here.
  Caches caches = cache ? std::move(*cache) : model_->newCache(&parameters);
  cacheStorage_ = std::make_shared<KVCacheStorage>(std::move(caches), plan);
  cacheStorage_->beginRequest(plan);
  start(input, parameters, components);
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::shared_ptr<KVCacheStorage> cacheStorage, std::optional<LMOutput::State> state,
                             const GenerateParameters& parameters, const GenerationComponents& components)
    : model_(std::move(model)), state_(std::move(state)), y_(input.text), cacheStorage_(std::move(cacheStorage)) {
  if (!cacheStorage_) throw std::invalid_argument("TokenIterator: no cache storage");
  cacheStorage_->beginRequest(cacheStorage_->plan());
  start(input, parameters, components);
}

void TokenIterator::start(const LMInput& input, const GenerateParameters& parameters,
                          const GenerationComponents& components) {
  // Validation comes first, so parameters that it rejects with an exception cost no prefill.
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  sampler_ = parameters.sampler();
  maxTokens_ = parameters.maxTokens;
  tokenCount_ = 0;

  const double startTime = wallClockSeconds();
  prefill(input, parameters.prefill);
  promptPrefillTime_ = wallClockSeconds() - startTime;
}

TokenIterator::TokenIterator(const arrays::Array& prompt, std::shared_ptr<LanguageModel> model,
                             std::optional<Caches> cache, const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : TokenIterator(LMInput(prompt), std::move(model), std::move(cache), std::nullopt, parameters, components) {}

// Does not go through start(): no validator runs, and the processor and sampler are used as given.
// A null processor is allowed and leaves the logits unchanged, while the sampler is called without
// a check and must not be null.
TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<Caches> cache,
                             std::optional<LMOutput::State> state, std::unique_ptr<LogitProcessor> processor,
                             std::shared_ptr<LogitSampler> sampler, const PrefillParameters& prefill,
                             std::optional<std::int64_t> maxTokens)
    : model_(std::move(model)),
      state_(std::move(state)),
      y_(input.text),
      processor_(std::move(processor)),
      sampler_(std::move(sampler)),
      maxTokens_(maxTokens) {
  cacheStorage_ =
      std::make_shared<KVCacheStorage>(cache ? std::move(*cache) : model_->newCache(nullptr), KVCachePlan{});

  const double start = wallClockSeconds();
  this->prefill(input, prefill);
  promptPrefillTime_ = wallClockSeconds() - start;
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<Caches> cache,
                             std::optional<LMOutput::State> state, std::unique_ptr<LogitProcessor> processor,
                             std::shared_ptr<LogitSampler> sampler, std::optional<std::int64_t> prefillStepSize,
                             std::optional<std::int64_t> maxTokens)
    : TokenIterator(input, std::move(model), std::move(cache), std::move(state), std::move(processor),
                    std::move(sampler), prefillWithStepSize(prefillStepSize), maxTokens) {}

// The processor is cloned because it is told of each drawn token, and the two iterators may draw
// different ones from here on. Model, sampler and storage are shared, so next() on either one
// advances the same caches.
TokenIterator::TokenIterator(const TokenIterator& other)
    : model_(other.model_),
      state_(other.state_),
      y_(other.y_),
      cacheStorage_(other.cacheStorage_),
      processor_(other.processor_ ? other.processor_->copy() : nullptr),
      sampler_(other.sampler_),
      tokenCount_(other.tokenCount_),
      maxTokens_(other.maxTokens_),
      promptPrefillTime_(other.promptPrefillTime_) {}

TokenIterator& TokenIterator::operator=(const TokenIterator& other) {
  // The copy is made first and then moved in, so an exception while cloning the processor leaves
  // this iterator untouched.
  if (this != &other) *this = TokenIterator(other);
  return *this;
}

void TokenIterator::prefill(const LMInput& input, const PrefillParameters& prefill) {
  // The processor must know the prompt before convertToToken() gives it the first logits.
  if (processor_) processor_->prompt(input.text.tokens);
  const std::int64_t promptLength = lastDimension(input.text.tokens);

  // The model works on the list's entries; the storage keeps the list.
  Caches caches = cacheStorage_->cache();
  PrepareResult result = model_->prepare(input, caches, state_, prefill);
  if (auto* output = std::get_if<LMOutput>(&result.value)) {
    // The model returned logits, so it has consumed the whole prompt and only sampling is left.
    cacheStorage_->advance(promptLength);
    state_ = output->state;
    arrays::Array token = convertToToken(output->logits);
    y_ = LMInput::Text(token);
    evaluateAsync(token);
  } else {
    LMInput::Text remainder = std::get<LMInput::Text>(std::move(result.value));
    // Only what prepare() consumed is counted here; step() counts the rest. With 1000 prompt
    // tokens and a remainder of 1 this adds 999 and step() adds 1.
    cacheStorage_->advance(promptLength - lastDimension(remainder.tokens));
    y_ = std::move(remainder);
    arrays::Array token = step(y_);
    y_ = LMInput::Text(token);
    evaluateAsync(token);
    // step() reports no progress, so the end of the prompt is reported here.
    if (prefill.progress) prefill.progress(input.text.tokens.size(), input.text.tokens.size());
  }
  // The conversions due after the prompt, then the converted caches must
  // still carry the configuration.
  const KVCachePlan& plan = cacheStorage_->plan();
  cacheStorage_->applyConfiguration(plan);
  validateKVCachePlan(plan, cacheStorage_->cache());
}

arrays::Array TokenIterator::step(const LMInput::Text& previous) {
  const LMInput::Text batched(arrays::expandDims(previous.tokens, 0), previous.mask);
  Caches caches = cacheStorage_->cache();
  LMOutput output = preparingCachesForLengths(caches, previous.sequenceLengths(), [&] {
    // Only the last position's logits are drawn from.
    return callForLastPosition(*model_, batched, caches.empty() ? nullptr : &caches, state_);
  });
  // Counted after the call returned, so a model call that throws does not advance the count.
  cacheStorage_->advance(lastDimension(previous.tokens));
  state_ = std::move(output.state);
  // Layers that have passed the compression start are converted now; once
  // all are, the storage skips this.
  cacheStorage_->applyDueConversions(cacheStorage_->plan());
  return convertToToken(output.logits);
}

arrays::Array TokenIterator::convertToToken(const arrays::Array& logits) {
  const arrays::kernels::StageScope stage(arrays::kernels::Stage::sampling);
  arrays::Array last = index(logits, {ArrayIndex::all(), -1, ArrayIndex::all()});
  // The processor rewrites the logits before the draw and hears of the token right after it,
  // before next() hands that token out.
  if (processor_) last = processor_->process(last);
  arrays::Array token = sampler_->sample(last);
  if (processor_) processor_->didSample(token);
  return token;
}

// The cache state arrays are submitted with the token so that this step's cache updates are
// evaluated along with it.
void TokenIterator::evaluateAsync(const arrays::Array& token) const {
  std::vector<arrays::Array> pending = cacheStateArrays(cacheStorage_->cache());
  pending.insert(pending.begin(), token);
  arrays::asyncEval(pending);
}

// With a limit of 3, calls 1 to 3 return the prefill token and the first two drawn here; the third
// token drawn here stays in y_ unreturned. Call 4 ends before any model work.
std::optional<std::int64_t> TokenIterator::next() {
  if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;

  // Kept by value because y_ is replaced before the old token is read.
  const LMInput::Text previous = y_;
  arrays::Array token = step(previous);
  y_ = LMInput::Text(token);
  evaluateAsync(token);
  // Freed buffers are kept for reuse; letting them go now and then bounds
  // what a long generation holds.
  if (tokenCount_ % 256 == 0) arrays::clearCache();
  tokenCount_ += 1;
  return previous.tokens.item<std::int64_t>();
}

}  // namespace LMCommon
