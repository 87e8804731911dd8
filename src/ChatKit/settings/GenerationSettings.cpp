/*
 * Builds the settings of a chat turn, derives a reasoning allowance from level and reply limit,
 * and overlays a model's recommended sampling. defaultThinkingBudget is a pure calculation: its
 * result is returned to the caller and not written to thinkingBudget. apply changes the object in
 * place, so values laid over later win unless a keep flag protects them.
 */
#include <ChatKit/settings/GenerationSettings.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <ChatKit/records/OrvaneRecord.hpp>

namespace ChatKit {

GenerationSettings::GenerationSettings(double temperature, std::optional<double> topP,
                                       std::optional<std::int64_t> maxTokens,
                                       std::optional<EngineKit::ChatResponseFormat> responseFormat,
                                       std::optional<ReasoningLevel> reasoningLevel)
    : temperature(temperature),
      topP(topP),
      maxTokens(maxTokens),
      responseFormat(std::move(responseFormat)),
      reasoningLevel(reasoningLevel) {}

std::optional<std::int64_t> GenerationSettings::defaultThinkingBudget(std::optional<ReasoningLevel> level,
                                                                      std::optional<std::int64_t> maxTokens) {
  std::int64_t base = 4096;
  if (level) {
    switch (*level) {
      case ReasoningLevel::off: return std::nullopt;
      case ReasoningLevel::low: base = 1024; break;
      case ReasoningLevel::medium: base = 4096; break;
      case ReasoningLevel::high: base = 12288; break;
    }
  }
  // A limit of 0 or below counts as no limit, so the level's base applies uncut.
  if (!maxTokens || *maxTokens < 1) return base;
  // Held well below the limit: a reasoning-only reply would leave no room
  // for the answer. Large limits cannot overflow: the result is capped by base.
  const std::int64_t c = *maxTokens > std::numeric_limits<std::int64_t>::max() / 3
                             ? std::numeric_limits<std::int64_t>::max()
                             : 3 * *maxTokens;
  // Up to 511, c / 4 would fall below 128, so 128 is the floor: a limit of 170 gives 510 and thus
  // 128, while 171 gives 513 / 4 = 128 by division. For high with a limit of 2000, 6000 / 4 = 1500
  // wins over 12288.
  if (c <= 511) return 128;
  return std::min(c / 4, base);
}

void GenerationSettings::apply(const std::optional<OrvaneCore::SamplingPreset>& preset, bool keepTemperature,
                               bool keepTopP) {
  if (!preset) return;
  if (!keepTemperature && preset->temperature) temperature = *preset->temperature;
  if (!keepTopP && preset->topP) {
    // NaN needs its own test because NaN >= 1 is false, and it would otherwise be stored as the
    // top-p.
    if (std::isnan(*preset->topP) || *preset->topP >= 1)
      topP.reset();
    else
      topP = *preset->topP;
  }
  if (preset->topK) topK = *preset->topK;
  if (preset->minP) minP = *preset->minP;
  if (preset->presencePenalty) presencePenalty = *preset->presencePenalty;
  if (preset->repeatPenalty) repeatPenalty = *preset->repeatPenalty;
}

}  // namespace ChatKit

// Takes in the same members that the defaulted equality compares; a member added to the struct
// belongs here too, or settings differing in it alone will collide.
std::size_t std::hash<ChatKit::GenerationSettings>::operator()(const ChatKit::GenerationSettings& s) const {
  // The level is fed as its text, so the hash does not depend on case order.
  std::optional<std::string> level;
  if (s.reasoningLevel) level = std::string(OrvaneCore::rawValue(*s.reasoningLevel));
  return ChatKit::RecordCoding::hashFields(s.temperature, s.topP, s.maxTokens, s.responseFormat, level, s.topK, s.minP,
                                           s.presencePenalty, s.repeatPenalty, s.thinkingBudget);
}
