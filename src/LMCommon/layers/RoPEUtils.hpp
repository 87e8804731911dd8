// Choosing and checking rotary embeddings from a model's "rope_scaling"
// settings: the layer factory, the validators configurations run while they
// are decoded, and applying a layer at the position a KV cache reports.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace LMCommon {

// The rotary type a dictionary names: "type" when present (nothing when its
// value is not text, and "rope_type" is then not consulted), else
// "rope_type" by the same rule. Nothing for an absent or empty dictionary.
std::optional<std::string> ropeType(const std::optional<RoPEScalingConfig>& scalingConfig);

// The layer the settings ask for: "default" (also when no type is named),
// "linear", "proportional", "llama3", "yarn"/"deepseek_yarn"/
// "telechat3-yarn", "longrope" or "mrope". Settings it cannot honour throw
// ModelFactoryError::invalidConfiguration (for example "Unsupported RoPE
// type: dynamic"), so the model load fails and nothing is built.
std::shared_ptr<RoPELayer> initializeRope(int dims, float base, bool traditional,
                                          const std::optional<RoPEScalingConfig>& scalingConfig,
                                          std::optional<std::int64_t> maxPositionEmbeddings);

// "default", "linear", "proportional", "llama3", "longrope", "mrope", "yarn",
// "deepseek_yarn", "telechat3-yarn".
const std::set<std::string>& defaultSupportedRoPETypes();

// Checks a dictionary before any layer is built. Failures throw
// ModelFactoryError::invalidConfiguration with the text context + ": " +
// the rule's message; `context` names the setting, as in
// "Qwen3Configuration.rope_scaling".
void validateRoPEConfiguration(const std::optional<RoPEScalingConfig>& scalingConfig, const std::string& context,
                               const std::optional<std::set<std::string>>& supportedTypes = std::nullopt);
// "mrope_section" must be three positive integers.
void validateMROPESection(const std::optional<RoPEScalingConfig>& scalingConfig, const std::string& context);

// Rotates from the given start (0 when absent): a batch offset through the
// layer's per-row entry, a scalar one through its single-offset entry.
arrays::Array applyRotaryPosition(const RoPELayer& layer, const arrays::Array& x,
                                  const std::optional<RoPEOffset>& offset);
// The same at the position the cache reports, or from 0 without a cache.
arrays::Array applyRotaryPosition(const RoPELayer& layer, const arrays::Array& x, const KVCache* cache);

}  // namespace LMCommon
