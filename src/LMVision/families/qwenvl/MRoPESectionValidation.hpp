// The check that the Qwen2-VL and Qwen2.5-VL configuration records run on the
// "rope_scaling" of their text configuration: "mrope_section" must be a list
// of three positive integers. Failures are
// ModelFactoryError::invalidConfiguration("<label>: <reason>").
#pragma once

#include <LMCommon/layers/RoPE.hpp>

#include <optional>

namespace LMVision {

inline constexpr const char* qwen2VLRopeScalingLabel = "Qwen2VLConfiguration.text_config.rope_scaling";
inline constexpr const char* qwen25VLRopeScalingLabel = "Qwen25VLConfiguration.text_config.rope_scaling";

void validateQwen2VLRopeScaling(const std::optional<LMCommon::RoPEScalingConfig>& ropeScaling);
void validateQwen25VLRopeScaling(const std::optional<LMCommon::RoPEScalingConfig>& ropeScaling);

}  // namespace LMVision
