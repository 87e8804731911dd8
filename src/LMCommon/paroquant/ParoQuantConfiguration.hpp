// Whether a model folder holds a rotation-quantised ("paroquant") checkpoint
// of a supported architecture, its quantisation parameters, and the
// configuration object the loader builds the model from (a nested
// "text_config" merged into the top level).
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace LMCommon {

struct ParoQuantParameters {
  std::int64_t bits = 4;
  std::int64_t groupSize = 128;
  // The rounds the checkpoint was made with; only reported, every rotated
  // layer takes its rounds from its own tensors.
  std::int64_t krot = 8;
  friend bool operator==(const ParoQuantParameters&, const ParoQuantParameters&) = default;
};

// In this order.
inline constexpr const char* paroQuantArchitectures[] = {"Qwen3_5ForConditionalGeneration",
                                                         "Qwen3_5MoeForConditionalGeneration"};

// config.json bytes: a JSON object whose "quantization_config" object has
// "quant_method" exactly "paroquant" and whose "architectures" list names a
// supported architecture. Anything else, unparsable bytes included, is false.
bool isParoQuantConfig(std::string_view data);
// The folder's config.json through isParoQuantConfig; unreadable is false.
bool isParoQuantModel(const std::filesystem::path& directory);

// "bits", "group_size", "krot" of the "quantization_config" object, each
// defaulted when missing or not a whole number; none without such an
// object. Throws nlohmann::json::parse_error for bytes that are not JSON.
std::optional<ParoQuantParameters> readParoQuantParameters(std::string_view data);

// The object with every entry of its "text_config" object written over the
// top level, except that a top-level "model_type" is kept; "text_config"
// itself stays. Unchanged without a "text_config" object.
PlainValue flattenTextConfig(const PlainValue& configuration);

}  // namespace LMCommon
