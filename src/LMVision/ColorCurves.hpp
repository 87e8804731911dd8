// The sRGB transfer curves between encoded sRGB components and linear light.
// Values beyond 0 … 1 follow the curve mirrored and extended, so that
// normalised or out-of-gamut values survive a round trip.
#pragma once

#include <array>

namespace LMVision {

float sRGBToLinear(float encoded);
float linearToSRGB(float linear);
// sRGBToLinear of each 8-bit code value / 255.
const std::array<float, 256>& sRGBDecodingTable();

}  // namespace LMVision
