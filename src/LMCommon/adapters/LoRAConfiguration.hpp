// The configuration of a low-rank adapter folder ("adapter_config.json"):
// how many of the model's last adaptable layers get adapters, which kind,
// and the adapters' rank, scale, dropout and target projections.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

struct LoRAConfiguration {
  enum class FineTuneType { lora, dora };

  struct LoRAParameters {
    std::int64_t rank = 0;
    float scale = 0.0f;
    // The caller keeps it in [0, 1); the decoder refuses other values.
    float dropout = 0.0f;
    // Module paths relative to each adapted layer; none means the model's
    // defaults, and an empty list adapts nothing.
    std::optional<std::vector<std::string>> keys;

    LoRAParameters() = default;
    LoRAParameters(std::int64_t rank, float scale, float dropout = 0.0f,
                   std::optional<std::vector<std::string>> keys = std::nullopt)
        : rank(rank), scale(scale), dropout(dropout), keys(std::move(keys)) {}

    // "rank" and "scale" are required; "dropout" (absent or null: 0) must
    // be in [0, 1); "keys" absent or null is none. Other keys are ignored.
    static LoRAParameters decode(const PlainValue& json, const std::vector<std::string>& codingPath);
    // "rank", "scale", "dropout" always, "keys" only when present.
    PlainValue encode() const;
    friend bool operator==(const LoRAParameters&, const LoRAParameters&) = default;
  };

  std::int64_t numLayers = 0;
  FineTuneType fineTuneType = FineTuneType::lora;
  LoRAParameters loraParameters;

  LoRAConfiguration() = default;
  LoRAConfiguration(std::int64_t numLayers, FineTuneType fineTuneType, LoRAParameters loraParameters)
      : numLayers(numLayers), fineTuneType(fineTuneType), loraParameters(std::move(loraParameters)) {}

  // "num_layers" (an integer, not negative), "fine_tune_type" ("lora" or
  // "dora", exactly) and "lora_parameters" are required. Throws
  // DecodingError.
  static LoRAConfiguration decode(const PlainValue& json);
  // Plain JSON text (no JSON5); a syntax error is a DecodingError.
  static LoRAConfiguration fromJSON(std::string_view json);
  PlainValue encode() const;
  friend bool operator==(const LoRAConfiguration&, const LoRAConfiguration&) = default;
};

// "lora", "dora".
std::string_view rawValue(LoRAConfiguration::FineTuneType type);
std::optional<LoRAConfiguration::FineTuneType> fineTuneTypeFromRawValue(std::string_view value);

}  // namespace LMCommon
