/*
 * Reads the optional sampling settings from a request body and checks their ranges. The two steps
 * are separate: decode keeps out-of-range values, apart from a negative seed, and problem reports
 * the first one in words.
 */
#include "MLXHelperCore/SamplingOptions.hpp"

#include <cmath>

namespace MLXHelperCore {

SamplingOptions SamplingOptions::decode(const KeyedReader& body) {
  SamplingOptions s;
  s.topK = body.optionalInt("top_k");
  s.minP = body.optionalDouble("min_p");
  // A negative seed is dropped: clients send -1 for "random".
  if (auto seed = body.optionalInt("seed"); seed && *seed >= 0) s.seed = static_cast<std::uint64_t>(*seed);
  s.repeatPenalty = body.optionalDouble("repeat_penalty");
  // The second spelling is read only when the first is absent; a repeat_penalty of 0 is present
  // and therefore wins.
  if (!s.repeatPenalty) s.repeatPenalty = body.optionalDouble("repetition_penalty");
  s.repeatLastN = body.optionalInt("repeat_last_n");
  s.presencePenalty = body.optionalDouble("presence_penalty");
  s.frequencyPenalty = body.optionalDouble("frequency_penalty");
  return s;
}

std::optional<std::string> SamplingOptions::problem() const {
  if (topK && *topK < 0) return "top_k must be 0 or greater";
  // Written as a negated range test so that NaN, which fails every comparison, is rejected; the
  // penalty checks below do the same.
  if (minP && !(*minP >= 0 && *minP <= 1)) return "min_p must be in [0, 1]";
  if (repeatPenalty && (!std::isfinite(*repeatPenalty) || *repeatPenalty <= 0))
    return "repeat_penalty must be greater than 0";
  if (repeatLastN && *repeatLastN < 0) return "repeat_last_n must be 0 or greater";
  if (presencePenalty && !(std::fabs(*presencePenalty) <= 2)) return "presence_penalty must be in [-2, 2]";
  if (frequencyPenalty && !(std::fabs(*frequencyPenalty) <= 2)) return "frequency_penalty must be in [-2, 2]";
  return std::nullopt;
}

}  // namespace MLXHelperCore
