// Which kind of engine runs a model: the llama.cpp server or the MLX helper
// program. Written as "llama.cpp" and "mlx".
#pragma once

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

enum class EngineID { llamaCpp, mlx };

template <>
struct RawValues<EngineID> {
  static constexpr std::string_view typeName = "EngineID";
  static constexpr std::array<std::pair<EngineID, std::string_view>, 2> table{{
      {EngineID::llamaCpp, "llama.cpp"},
      {EngineID::mlx, "mlx"},
  }};
};

inline constexpr std::array<EngineID, 2> allEngineIDs{EngineID::llamaCpp, EngineID::mlx};

template <class J>
void to_json(J& j, const EngineID& e) {
  j = std::string(rawValue(e));
}
template <class J>
void from_json(const J& j, EngineID& e) {
  e = decodeRawValue<EngineID>(j);
}

}  // namespace OrvaneCore
