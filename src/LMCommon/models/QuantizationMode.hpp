// The quantisation modes of the array library: affine (scales and biases per
// group) and the three microscaling float formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace LMCommon {

enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };

inline std::string_view quantizationModeName(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::affine: return "affine";
    case QuantizationMode::mxfp4: return "mxfp4";
    case QuantizationMode::mxfp8: return "mxfp8";
    case QuantizationMode::nvfp4: return "nvfp4";
  }
  return "affine";
}

inline std::optional<QuantizationMode> quantizationModeNamed(std::string_view name) {
  for (auto mode :
       {QuantizationMode::affine, QuantizationMode::mxfp4, QuantizationMode::mxfp8, QuantizationMode::nvfp4})
    if (quantizationModeName(mode) == name) return mode;
  return std::nullopt;
}

}  // namespace LMCommon
