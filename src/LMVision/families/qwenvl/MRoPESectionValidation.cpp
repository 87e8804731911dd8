/*
 * Sends both rope scaling checks to one shared validator; they differ only in the label, which
 * tells the reader of an error which configuration failed.
 */
#include <LMVision/families/qwenvl/MRoPESectionValidation.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMVision {

void validateQwen2VLRopeScaling(const std::optional<LMCommon::RoPEScalingConfig>& ropeScaling) {
  LMCommon::validateMROPESection(ropeScaling, qwen2VLRopeScalingLabel);
}

void validateQwen25VLRopeScaling(const std::optional<LMCommon::RoPEScalingConfig>& ropeScaling) {
  LMCommon::validateMROPESection(ropeScaling, qwen25VLRopeScalingLabel);
}

}  // namespace LMVision
