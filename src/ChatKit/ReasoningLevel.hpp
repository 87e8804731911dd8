// How much a model reasons in a chat turn. Threads keep the raw text of their
// level in `reasoning_level`.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include <OrvaneCore/RawValueEnum.hpp>

namespace ChatKit {

enum class ReasoningLevel { off, low, medium, high };

}  // namespace ChatKit

template <>
struct OrvaneCore::RawValues<ChatKit::ReasoningLevel> {
  static constexpr std::string_view typeName = "ReasoningLevel";
  static constexpr std::array<std::pair<ChatKit::ReasoningLevel, std::string_view>, 4> table{{
      {ChatKit::ReasoningLevel::off, "off"},
      {ChatKit::ReasoningLevel::low, "low"},
      {ChatKit::ReasoningLevel::medium, "medium"},
      {ChatKit::ReasoningLevel::high, "high"},
  }};
};
