/*
 * Adjusts logits by recent token history. Each penalty context owns a TokenRing that loadPrompt()
 * fills from the prompt and append() extends with drawn tokens; its process() only reads the ring
 * and returns the logits unchanged while it is empty. PenaltyProcessor hands the same tokens to
 * the contexts that are present and feeds each one's output to the next, and ChainedLogitProcessor
 * does the same for a list of processors.
 */
#include <LMCommon/generation/LogitProcessor.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;

TokenRing::TokenRing(std::int64_t capacity_) : capacity(capacity_) {
  // Both loadPrompt() and append() take the write index modulo the capacity, so zero must never
  // get past this point.
  if (capacity < 1) {
    // Callers only ever ask for windows of at least one token.
    std::fprintf(stderr, "TokenRing capacity must be at least 1, got %lld\n", static_cast<long long>(capacity));
    std::abort();
  }
  buffer = arrays::zeros({capacity}, Dtype::Int32);
  positions = arrays::arange(std::int64_t{0}, capacity, std::int64_t{1}, Dtype::Int32);
}

void TokenRing::loadPrompt(const Array& tokens) {
  Array flat = arrays::flatten(tokens.astype(Dtype::Int32));
  std::int64_t n = flat.size();
  if (n > capacity) {
    // The kept tail lies oldest first, so writing next at slot 0 replaces the oldest token:
    // capacity 4 and prompt 1 to 6 leave 3, 4, 5, 6.
    buffer = arrays::copy(arrays::sliceAxis(flat, 0, n - capacity, n));
    count = capacity;
    writeIndex = 0;
  } else {
    // The padding zeros are not tokens; `count` keeps them out of window(), or token id 0 would be
    // penalised. With capacity 4, three tokens put the next write at slot 3, and four wrap it to
    // 0.
    buffer = arrays::concatenate({flat, arrays::zeros({capacity - n}, Dtype::Int32)}, 0);
    count = n;
    writeIndex = n % capacity;
  }
}

void TokenRing::append(const Array& token) {
  Array slot = Array::scalar(static_cast<double>(writeIndex), Dtype::Int32);
  // Comparing the fixed positions with the slot selects one entry to replace and builds a new
  // array. The reshape to a scalar needs a token array of exactly one element, so a ring follows a
  // single sequence.
  buffer = arrays::where(positions == slot, arrays::reshape(token.astype(Dtype::Int32), {}), buffer);
  writeIndex = (writeIndex + 1) % capacity;
  count = std::min(capacity, count + 1);
}

Array TokenRing::window() const { return count < capacity ? arrays::sliceAxis(buffer, 0, 0, count) : buffer; }

namespace {
// The added leading axis gives shape [1, window length], which lines up with logits of one row.
Array windowIndices(const TokenRing& ring) { return arrays::expandDims(ring.window().astype(Dtype::UInt32), 0); }
}  // namespace

RepetitionContext::RepetitionContext(float penalty, std::int64_t contextSize)
    : PenaltyContext(contextSize), repetitionPenalty(penalty) {}

Array RepetitionContext::process(const Array& logits) const {
  if (ring.count == 0) return logits;
  Array indices = windowIndices(ring);
  Array selected = arrays::takeAlongAxis(logits, indices, -1);
  Array penalty(repetitionPenalty);
  // Dividing a negative logit would raise it, hence the two cases: penalty 2 turns 3 into 1.5 and
  // -3 into -6. A repeated token is read from the original logits each time, so its duplicates
  // write the same value and do not compound.
  Array penalised = arrays::where(selected < Array(0.0f), selected * penalty, selected / penalty);
  return arrays::putAlongAxis(logits, indices, penalised, -1);
}

PresencePenaltyContext::PresencePenaltyContext(float penalty, std::int64_t contextSize)
    : PenaltyContext(contextSize), presencePenalty(penalty) {}

Array PresencePenaltyContext::process(const Array& logits) const {
  if (ring.count == 0) return logits;
  Array indices = windowIndices(ring);
  Array selected = arrays::takeAlongAxis(logits, indices, -1);
  return arrays::putAlongAxis(logits, indices, selected - Array(presencePenalty), -1);
}

FrequencyPenaltyContext::FrequencyPenaltyContext(float penalty, std::int64_t contextSize)
    : PenaltyContext(contextSize), frequencyPenalty(penalty) {}

Array FrequencyPenaltyContext::process(const Array& logits) const {
  if (ring.count < 1) return logits;
  Array window = ring.window();
  // Unlike the other two penalties, duplicates add up here: window 5, 5, 9 with penalty 0.5 lowers
  // token 5 by 1.0 and token 9 by 0.5. The counts have one entry per vocabulary position, so
  // window ids must be below the last logits dimension.
  Array counts = arrays::scatterAdd(arrays::zeros({logits.dim(-1)}, Dtype::Float32), window,
                                    arrays::ones({window.size()}, Dtype::Float32));
  return logits - arrays::reshape(counts * Array(frequencyPenalty), {1, -1});
}

PenaltyProcessor::PenaltyProcessor(std::optional<RepetitionContext> repetition,
                                   std::optional<PresencePenaltyContext> presence,
                                   std::optional<FrequencyPenaltyContext> frequency)
    : repetitionContext(std::move(repetition)),
      presenceContext(std::move(presence)),
      frequencyContext(std::move(frequency)) {}

void PenaltyProcessor::prompt(const Array& tokens) {
  if (repetitionContext) repetitionContext->prompt(tokens);
  if (presenceContext) presenceContext->prompt(tokens);
  if (frequencyContext) frequencyContext->prompt(tokens);
}

// The order changes the result, because repetition scales while the others subtract: logit 4 with
// repetition 2 and presence 1 gives 4 / 2 - 1 = 1, where the reverse order would give 1.5.
Array PenaltyProcessor::process(const Array& logits) const {
  Array result = logits;
  if (repetitionContext) result = repetitionContext->process(result);
  if (presenceContext) result = presenceContext->process(result);
  if (frequencyContext) result = frequencyContext->process(result);
  return result;
}

void PenaltyProcessor::didSample(const Array& token) {
  if (repetitionContext) repetitionContext->didSample(token);
  if (presenceContext) presenceContext->didSample(token);
  if (frequencyContext) frequencyContext->didSample(token);
}

ChainedLogitProcessor::ChainedLogitProcessor(std::vector<std::unique_ptr<LogitProcessor>> processors)
    : processors_(std::move(processors)) {}

void ChainedLogitProcessor::prompt(const Array& tokens) {
  for (auto& p : processors_) p->prompt(tokens);
}

// An empty list returns the logits unchanged.
Array ChainedLogitProcessor::process(const Array& logits) const {
  Array result = logits;
  for (const auto& p : processors_) result = p->process(result);
  return result;
}

void ChainedLogitProcessor::didSample(const Array& token) {
  for (auto& p : processors_) p->didSample(token);
}

// The unique_ptr elements rule out the copy-constructor route of ValueLogitProcessor, so each
// element is cloned through its own virtual copy().
std::unique_ptr<LogitProcessor> ChainedLogitProcessor::copy() const {
  std::vector<std::unique_ptr<LogitProcessor>> copies;
  copies.reserve(processors_.size());
  for (const auto& p : processors_) copies.push_back(p->copy());
  return std::make_unique<ChainedLogitProcessor>(std::move(copies));
}

}  // namespace LMCommon
