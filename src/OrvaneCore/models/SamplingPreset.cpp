/*
 * Cleans, selects, encodes, decodes and hashes sampling settings. Decoding stores numbers without
 * range checks, and the clamping happens when a preset is chosen for a turn, so what was written
 * survives a round trip unclamped. A settings pair nests two optional presets, one for each
 * thinking mode.
 */
#include "OrvaneCore/models/SamplingPreset.hpp"

#include <algorithm>
#include <cmath>

namespace OrvaneCore {

namespace {

// Non-finite values are dropped before clamping: NaN would pass through the clamp unchanged, and
// infinity would turn into the upper limit as if it had been chosen. A finite 3.5 limited to 0 ...
// 2 becomes 2.
std::optional<double> clampedReal(std::optional<double> value, double low, double high) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return std::clamp(*value, low, high);
}

}  // namespace

// Builds a new preset and leaves this one untouched; a missing setting stays missing and gets no
// default.
SamplingPreset SamplingPreset::cleaned() const {
  SamplingPreset out;
  out.temperature = clampedReal(temperature, 0, 2);
  out.topP = clampedReal(topP, 0, 1);
  // Only a lower bound applies: -5 becomes 0, while large counts pass unchanged.
  if (topK) out.topK = std::max<std::int64_t>(*topK, 0);
  out.minP = clampedReal(minP, 0, 1);
  out.presencePenalty = clampedReal(presencePenalty, -2, 2);
  // The lower bound lies above zero, so a stored 0 becomes 0.01.
  out.repeatPenalty = clampedReal(repeatPenalty, 0.01, 2);
  return out;
}

std::optional<SamplingPreset> ModelSampling::preset(bool thinkingOn) const {
  const auto& wanted = thinkingOn ? thinking : nonThinking;
  const auto& other = thinkingOn ? nonThinking : thinking;
  // Presets are taken whole, never merged field by field. A preset that is present but has no
  // settings still wins over the other mode's.
  const auto& taken = wanted ? wanted : other;
  if (!taken) return std::nullopt;
  return taken->cleaned();
}

JSON toJSON(const SamplingPreset& p, const JSONEncoder& encoder) {
  JSON object = JSON::object();
  encoder.put(object, "temperature", p.temperature);
  encoder.put(object, "topP", p.topP);
  encoder.put(object, "topK", p.topK);
  encoder.put(object, "minP", p.minP);
  encoder.put(object, "presencePenalty", p.presencePenalty);
  encoder.put(object, "repeatPenalty", p.repeatPenalty);
  return object;
}

// The target is assigned only after the last field has been read, so a failure partway leaves it
// as it was.
void fromJSON(const JSON& json, const JSONDecoder& decoder, SamplingPreset& p) {
  if (!json.is_object()) throw DecodingError::typeMismatch("Expected to decode SamplingPreset from an object.");
  SamplingPreset read;
  read.temperature = decoder.optionalField<double>(json, "temperature");
  read.topP = decoder.optionalField<double>(json, "topP");
  read.topK = decoder.optionalField<std::int64_t>(json, "topK");
  read.minP = decoder.optionalField<double>(json, "minP");
  read.presencePenalty = decoder.optionalField<double>(json, "presencePenalty");
  read.repeatPenalty = decoder.optionalField<double>(json, "repeatPenalty");
  p = read;
}

JSON toJSON(const ModelSampling& s, const JSONEncoder& encoder) {
  JSON object = JSON::object();
  encoder.put(object, "thinking", s.thinking);
  encoder.put(object, "nonThinking", s.nonThinking);
  return object;
}

void fromJSON(const JSON& json, const JSONDecoder& decoder, ModelSampling& s) {
  if (!json.is_object()) throw DecodingError::typeMismatch("Expected to decode ModelSampling from an object.");
  ModelSampling read;
  read.thinking = decoder.optionalField<SamplingPreset>(json, "thinking");
  read.nonThinking = decoder.optionalField<SamplingPreset>(json, "nonThinking");
  s = read;
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::SamplingPreset>::operator()(const OrvaneCore::SamplingPreset& p) const noexcept {
  std::size_t h = 0;
  auto mix = [&h](const auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    // Multiplying before adding makes the position count, so 0.5 as topP and 0.5 as minP normally
    // hash differently. The added 1 separates a value hashing to 0 from a missing one, and
    // unsigned overflow simply wraps.
    h = h * 1000003u + (field ? std::hash<T>{}(*field) + 1 : 0);
  };
  mix(p.temperature);
  mix(p.topP);
  mix(p.topK);
  mix(p.minP);
  mix(p.presencePenalty);
  mix(p.repeatPenalty);
  return h;
}
