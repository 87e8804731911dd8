// How a model's tool calls travel: through the engine's own tool-call fields,
// or written as text in the reply. Stored by its raw text.
#pragma once

#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <array>
#include <string_view>
#include <utility>

namespace AgentKit {

enum class ToolCallStyle { native, text };

}  // namespace AgentKit

template <>
struct OrvaneCore::RawValues<AgentKit::ToolCallStyle> {
  using K = AgentKit::ToolCallStyle;
  static constexpr std::string_view typeName = "ToolCallStyle";
  static constexpr std::array<std::pair<K, std::string_view>, 2> table{{
      {K::native, "native"},
      {K::text, "text"},
  }};
};
