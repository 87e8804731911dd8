/*
 * Reads a small vision record from JSON and checks its rope settings in a separate call, so
 * settings that the check refuses can still be decoded. Also supplies a reference activation
 * function.
 */
#include "VisionTestSupport.hpp"

#include <LMVision/families/qwenvl/MRoPESectionValidation.hpp>

#include <LMCommon/json/StringOrNumber.hpp>

#include <cmath>

namespace VisionTesting {

StandInVisionConfiguration StandInVisionConfiguration::decode(const LMCommon::PlainValue& json) {
  using namespace LMCommon::ConfigurationDecoding;
  requireObject(json, {});
  StandInVisionConfiguration c;
  c.hiddenSize = readInt(requireMember(json, "hidden_size", {}), {"hidden_size"});
  // A value that is not a boolean, such as 1 or a string, leaves the check off instead of failing.
  if (const auto* check = optionalMember(json, "check_rope")) c.checkRope = check->is_boolean() && check->get<bool>();
  if (const auto* text = optionalMember(json, "text_config"))
    if (const auto* scaling = optionalMember(*text, "rope_scaling"))
      c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"text_config", "rope_scaling"});
  return c;
}

void StandInVisionConfiguration::validateModelConfiguration() const {
  if (checkRope) LMVision::validateQwen2VLRopeScaling(ropeScaling);
}

double geluTanh(double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

}  // namespace VisionTesting
