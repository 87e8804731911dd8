/*
 * Converts single colour components between encoded sRGB and linear light; each curve works on the
 * magnitude and then restores the sign.
 */
#include <LMVision/ColorCurves.hpp>

#include <cmath>

namespace LMVision {

float sRGBToLinear(float encoded) {
  const float magnitude = std::fabs(encoded);
  const float linear = magnitude <= 0.04045f ? magnitude / 12.92f : std::pow((magnitude + 0.055f) / 1.055f, 2.4f);
  return std::copysign(linear, encoded);
}

float linearToSRGB(float linear) {
  const float magnitude = std::fabs(linear);
  const float encoded = magnitude <= 0.0031308f ? magnitude * 12.92f : 1.055f * std::pow(magnitude, 1 / 2.4f) - 0.055f;
  return std::copysign(encoded, linear);
}

const std::array<float, 256>& sRGBDecodingTable() {
  // Built on the first call, which the language makes thread-safe, and shared by later calls.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = sRGBToLinear(static_cast<float>(i) / 255.0f);
    return t;
  }();
  return table;
}

}  // namespace LMVision
