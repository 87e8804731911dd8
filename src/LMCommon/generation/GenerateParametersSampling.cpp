/*
 * Turns the plain sampling and penalty settings into the objects a generation applies to its
 * logits: one sampler, and one combined penalty processor or none.
 */
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/generation/LogitSampler.hpp>

namespace LMCommon {

std::shared_ptr<LogitSampler> GenerateParameters::sampler() const {
  if (temperature == 0.0f) return std::make_shared<ArgMaxSampler>();
  // A topP of 0 or 1 counts as off. With topP = 1, topK = 0 and minP = 0 the plain sampler is
  // chosen, while topK = 40 alone is enough to get here.
  if ((topP > 0.0f && topP < 1.0f) || topK > 0 || minP > 0.0f)
    return std::make_shared<TopPSampler>(temperature, topP, topK, minP, seed);
  return std::make_shared<CategoricalSampler>(temperature, seed);
}

namespace {
bool active(const std::optional<float>& penalty, std::int64_t contextSize) {
  // A penalty of 0 is off, but a repetition penalty of 1.0 still counts as active.
  return penalty && *penalty != 0.0f && contextSize >= 1;
}
}  // namespace

std::unique_ptr<LogitProcessor> GenerateParameters::processor() const {
  std::optional<RepetitionContext> repetition;
  std::optional<PresencePenaltyContext> presence;
  std::optional<FrequencyPenaltyContext> frequency;
  if (active(repetitionPenalty, repetitionContextSize)) repetition.emplace(*repetitionPenalty, repetitionContextSize);
  if (active(presencePenalty, presenceContextSize)) presence.emplace(*presencePenalty, presenceContextSize);
  if (active(frequencyPenalty, frequencyContextSize)) frequency.emplace(*frequencyPenalty, frequencyContextSize);
  if (!repetition && !presence && !frequency) return nullptr;
  return std::make_unique<PenaltyProcessor>(std::move(repetition), std::move(presence), std::move(frequency));
}

}  // namespace LMCommon
