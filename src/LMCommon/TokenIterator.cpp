/*
 * Generates tokens one at a time from a language model, keeping one token ahead of the caller.
 * Construction runs the prompt through the model and leaves the first sampled token in y_. Each
 * next() then feeds y_ to step(), stores the newly sampled token there and returns the former one.
 * Prefill and stepping share the caches, the model state and the count of processed tokens, and
 * both sample through convertToToken().
 */
#include <LMCommon/TokenIterator.hpp>

#include <LMCommon/ArrayIndex.hpp>
#include <LMCommon/KVCacheLeaf.hpp>
#include <LMCommon/KVCacheRequest.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Memory.hpp>
#include <arrays/Transforms.hpp>

#include <chrono>
#include <utility>
#include <variant>

namespace LMCommon {

namespace {

// Only the difference of two readings means anything; a steady clock does not jump when the system
// time is changed.
double wallClockSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// 0 for a zero-dimensional array, else the length of the last axis.
std::int64_t lastDimension(const arrays::Array& tokens) { return tokens.ndim() == 0 ? 0 : tokens.dim(-1); }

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
  plan_ = kvCachePlan(parameters);
  cache_ = cache ? std::move(*cache) : model_->newCache(&parameters);
  // A cache handed in may already hold tokens, so the count starts from what it has processed.
  // This must come before prefill(), which adds to it.
  processedTokenCount_ = kvCacheProcessedTokenCount(cache_);
  if (plan_.configuration) validateKVCacheConfiguration(cache_, *plan_.configuration);

  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  sampler_ = parameters.sampler();
  maxTokens_ = parameters.maxTokens;
  tokenCount_ = 0;

  const double start = wallClockSeconds();
  prefill(input, parameters.prefill);
  promptPrefillTime_ = wallClockSeconds() - start;
}

TokenIterator::TokenIterator(const arrays::Array& prompt, std::shared_ptr<LanguageModel> model,
                             std::optional<Caches> cache, const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : TokenIterator(LMInput(prompt), std::move(model), std::move(cache), std::nullopt, parameters, components) {}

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
  // There are no GenerateParameters here, so the model gets null and plan_ keeps its default.
  cache_ = cache ? std::move(*cache) : model_->newCache(nullptr);
  processedTokenCount_ = kvCacheProcessedTokenCount(cache_);

  const double start = wallClockSeconds();
  // The parameter hides the method of the same name, hence the explicit this.
  this->prefill(input, prefill);
  promptPrefillTime_ = wallClockSeconds() - start;
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<Caches> cache,
                             std::optional<LMOutput::State> state, std::unique_ptr<LogitProcessor> processor,
                             std::shared_ptr<LogitSampler> sampler, std::optional<std::int64_t> prefillStepSize,
                             std::optional<std::int64_t> maxTokens)
    : TokenIterator(input, std::move(model), std::move(cache), std::move(state), std::move(processor),
                    std::move(sampler), prefillWithStepSize(prefillStepSize), maxTokens) {}

// The processor is cloned because it is told of sampled tokens, and two iterators may sample
// different ones. The model and the sampler are shared pointers, so both iterators use the same
// objects.
TokenIterator::TokenIterator(const TokenIterator& other)
    : model_(other.model_),
      state_(other.state_),
      y_(other.y_),
      cache_(other.cache_),
      plan_(other.plan_),
      processedTokenCount_(other.processedTokenCount_),
      processor_(other.processor_ ? other.processor_->copy() : nullptr),
      sampler_(other.sampler_),
      tokenCount_(other.tokenCount_),
      maxTokens_(other.maxTokens_),
      promptPrefillTime_(other.promptPrefillTime_) {}

// The copy is complete before this object changes, so an exception thrown while copying leaves it
// as it was.
TokenIterator& TokenIterator::operator=(const TokenIterator& other) {
  if (this != &other) *this = TokenIterator(other);
  return *this;
}

// Has two outcomes: the model consumes the whole prompt and returns logits, or it returns the
// unprocessed tail, which then goes through step(). Either way y_ ends up holding the first
// sampled token, not yet returned to the caller.
void TokenIterator::prefill(const LMInput& input, const PrefillParameters& prefill) {
  // The processor must see the whole prompt before the first logits reach it, even if the model
  // later returns only a tail.
  if (processor_) processor_->prompt(input.text.tokens);
  const std::int64_t promptLength = lastDimension(input.text.tokens);

  PrepareResult result = model_->prepare(input, cache_, state_, prefill);
  if (auto* output = std::get_if<LMOutput>(&result.value)) {
    processedTokenCount_ += promptLength;
    state_ = output->state;
    arrays::Array token = convertToToken(output->logits);
    y_ = LMInput::Text(token);
    evaluateAsync(token);
  } else {
    LMInput::Text remainder = std::get<LMInput::Text>(std::move(result.value));
    // Counts only what prepare() consumed, as step() adds the rest. With a prompt of 1000 tokens
    // and a tail of 100, 900 are added here and 100 in step().
    processedTokenCount_ += promptLength - lastDimension(remainder.tokens);
    y_ = std::move(remainder);
    arrays::Array token = step(y_);
    y_ = LMInput::Text(token);
    evaluateAsync(token);
    if (prefill.progress) prefill.progress(input.text.tokens.size(), input.text.tokens.size());
  }
  // Checked again because the caches have now taken in the prompt.
  if (plan_.configuration) validateKVCacheConfiguration(cache_, *plan_.configuration);
}

arrays::Array TokenIterator::step(const LMInput::Text& previous) {
  // The model expects a leading batch axis, so n tokens become a 1 by n array.
  const LMInput::Text batched(arrays::expandDims(previous.tokens, 0), previous.mask);
  LMOutput output = preparingCachesForLengths(cache_, previous.sequenceLengths(), [&] {
    return model_->callAsFunction(batched, cache_.empty() ? nullptr : &cache_, state_);
  });
  // Counted after the model call, so a call that throws leaves the count unchanged.
  processedTokenCount_ += lastDimension(previous.tokens);
  state_ = std::move(output.state);
  return convertToToken(output.logits);
}

// Samples from the last position only, since earlier positions predict tokens that are already
// known. The processor adjusts the logits before sampling and is told the result afterwards, so
// its next call can take that token into account.
arrays::Array TokenIterator::convertToToken(const arrays::Array& logits) {
  arrays::Array last = index(logits, {ArrayIndex::all(), -1, ArrayIndex::all()});
  if (processor_) last = processor_->process(last);
  arrays::Array token = sampler_->sample(last);
  if (processor_) processor_->didSample(token);
  return token;
}

// The cache arrays are submitted along with the token, so that their updates are computed at each
// step instead of piling up as pending work.
void TokenIterator::evaluateAsync(const arrays::Array& token) const {
  std::vector<arrays::Array> pending{token};
  for (const auto& cache : cache_)
    for (auto& array : cache->innerState()) pending.push_back(std::move(array));
  arrays::asyncEval(pending);
}

// With maxTokens_ at 3, three calls return a token and the fourth returns nothing. No stop token
// is looked for here, so ending on one is up to the caller.
std::optional<std::int64_t> TokenIterator::next() {
  if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;

  // Copied before y_ is overwritten, as this is the token to return.
  const LMInput::Text previous = y_;
  arrays::Array token = step(previous);
  y_ = LMInput::Text(token);
  evaluateAsync(token);
  // Freed buffers are kept for reuse; letting them go now and then bounds
  // what a long generation holds.
  if (tokenCount_ % 256 == 0) arrays::clearCache();
  tokenCount_ += 1;
  // Reading the value may wait for its computation, so it comes last, once the following token's
  // work has been submitted.
  return previous.tokens.item<std::int64_t>();
}

}  // namespace LMCommon
