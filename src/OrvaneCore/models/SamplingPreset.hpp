// Recommended sampling settings of a model: one preset of six optional
// settings, and a pair of presets for turns with and without thinking.
// Presets are cleaned (clamped into range, non-finite values dropped) only
// when they are taken for use; reading keeps the values as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "OrvaneCore/coding/JSONCoding.hpp"

namespace OrvaneCore {

struct SamplingPreset {
  std::optional<double> temperature;      // 0 ... 2
  std::optional<double> topP;             // 0 ... 1
  std::optional<std::int64_t> topK;       // 0 and up
  std::optional<double> minP;             // 0 ... 1
  std::optional<double> presencePenalty;  // -2 ... 2
  std::optional<double> repeatPenalty;    // 0.01 ... 2

  SamplingPreset cleaned() const;

  bool operator==(const SamplingPreset&) const = default;
};

struct ModelSampling {
  std::optional<SamplingPreset> thinking;
  std::optional<SamplingPreset> nonThinking;

  // The cleaned preset of the mode, else the cleaned preset of the other
  // mode, else nothing.
  std::optional<SamplingPreset> preset(bool thinkingOn) const;

  bool operator==(const ModelSampling&) const = default;
};

// Absent fields are left out; on reading, null means absent and a value of the
// wrong type fails the whole preset.
JSON toJSON(const SamplingPreset& preset, const JSONEncoder& encoder);
void fromJSON(const JSON& json, const JSONDecoder& decoder, SamplingPreset& preset);
JSON toJSON(const ModelSampling& sampling, const JSONEncoder& encoder);
void fromJSON(const JSON& json, const JSONDecoder& decoder, ModelSampling& sampling);

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::SamplingPreset> {
  std::size_t operator()(const OrvaneCore::SamplingPreset& p) const noexcept;
};
