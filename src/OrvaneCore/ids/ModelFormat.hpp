// How a model's weights are stored: one GGUF file or an MLX model folder.
#pragma once

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

enum class ModelFormat { gguf, mlx };

template <>
struct RawValues<ModelFormat> {
  static constexpr std::string_view typeName = "ModelFormat";
  static constexpr std::array<std::pair<ModelFormat, std::string_view>, 2> table{{
      {ModelFormat::gguf, "gguf"},
      {ModelFormat::mlx, "mlx"},
  }};
};

template <class J>
void to_json(J& j, const ModelFormat& e) {
  j = std::string(rawValue(e));
}
template <class J>
void from_json(const J& j, ModelFormat& e) {
  e = decodeRawValue<ModelFormat>(j);
}

}  // namespace OrvaneCore
