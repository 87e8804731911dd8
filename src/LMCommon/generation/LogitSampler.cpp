/*
 * Picks token ids from logits, either the largest one or a random draw after scaling by the
 * reciprocal of the temperature. TopPSampler runs filter() before that scaling, so its cut-offs do
 * not shift with the temperature. Both random samplers draw inside a scope on the random state
 * they hold.
 */
#include <LMCommon/generation/LogitSampler.hpp>

#include <arrays/Arrays.hpp>

#include <limits>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;

std::shared_ptr<arrays::random::RandomState> makeRandomState(std::optional<std::uint64_t> seed) {
  if (seed) return std::make_shared<arrays::random::RandomState>(*seed);
  return std::make_shared<arrays::random::RandomState>();
}

Array ArgMaxSampler::sample(const Array& logits) const { return arrays::argmax(logits, -1); }

CategoricalSampler::CategoricalSampler(float temperature, std::optional<std::uint64_t> seed)
    : temp(Array::scalar(temperature, Dtype::Float32)), randomState(makeRandomState(seed)) {}

Array CategoricalSampler::sample(const Array& logits) const {
  // The draw below is given no state of its own; this scope ties it to the sampler's stream and
  // must stay alive until the draw is made.
  arrays::random::ScopedRandomState scope(randomState);
  return arrays::random::categorical(logits * arrays::reciprocal(temp), -1);
}

TopPSampler::TopPSampler(float temperature, float topP_, std::int64_t topK_, float minP_,
                         std::optional<std::uint64_t> seed)
    : temp(Array::scalar(temperature, Dtype::Float32)),
      negInf(Array::scalar(-std::numeric_limits<double>::infinity(), Dtype::Float32)),
      randomState(makeRandomState(seed)) {
  if (topP_ > 0.0f && topP_ < 1.0f) topP = Array::scalar(topP_, Dtype::Float32);
  if (topK_ > 0) topK = topK_;
  if (minP_ > 0.0f) minP = Array::scalar(minP_, Dtype::Float32);
}

Array TopPSampler::filter(const Array& input) const {
  Array logits = input.dtype() == Dtype::BFloat16 ? input.astype(Dtype::Float32) : input;
  // Subtracting the log of the summed exponentials makes the probabilities add up to 1, which the
  // top-p comparison with 1 - p relies on.
  Array logprobs = logits - arrays::logsumexp(logits, -1, true);

  if (topP) {
    Array order = arrays::argsort(logprobs, -1);
    Array sorted = arrays::takeAlongAxis(logprobs, order, -1);
    // The order is ascending, so each sum covers a token and all less likely ones. Probabilities
    // 0.1, 0.2, 0.7 sum to 0.1, 0.3, 1.0; top-p 0.8 keeps those above 0.2, the last two.
    Array cumulative = arrays::cumsum(arrays::exp(sorted), -1);
    // The most likely token always stays: with a tiny top_p the rounded sum may fall short of
    // 1 - p everywhere, and a row with nothing left would draw token 0.
    Array top = sorted >= arrays::max(sorted, -1, true);
    Array kept = arrays::where((cumulative > (Array(1.0f) - *topP)) || top, sorted, negInf);
    logprobs = arrays::putAlongAxis(logprobs, order, kept, -1);
  }
  if (minP) {
    // Adding logarithms multiplies probabilities: with min-p 0.1 and a best token at 0.5, tokens
    // under 0.05 are removed.
    Array threshold = arrays::max(logprobs, -1, true) + arrays::log(*minP);
    logprobs = arrays::where(logprobs >= threshold, logprobs, negInf);
  }
  std::int64_t vocabulary = logprobs.dim(-1);
  if (topK && *topK < vocabulary) {
    // Negating puts the topK most likely tokens first, in no particular order, so the indices from
    // topK onwards are the ones to remove. A topK covering the whole vocabulary has none and skips
    // this step.
    Array partition = arrays::argpartition(-logprobs, static_cast<int>(*topK - 1), -1);
    Array outside = arrays::sliceAxis(partition, -1, *topK, vocabulary);
    logprobs = arrays::putAlongAxis(logprobs, outside,
                                    arrays::broadcastTo(negInf.astype(logprobs.dtype()), outside.shape()), -1);
  }
  return logprobs;
}

Array TopPSampler::sample(const Array& logits) const {
  arrays::random::ScopedRandomState scope(randomState);
  Array logprobs = filter(logits);
  // With a positive temperature, removed tokens stay at negative infinity and cannot be drawn
  // while others remain.
  return arrays::random::categorical(logprobs * arrays::reciprocal(temp), -1);
}

}  // namespace LMCommon
