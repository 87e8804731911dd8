// How much a model should think before answering: off, low, medium or high.
// A level gives the request's thinking switch ("enable_thinking") and its
// reasoning effort; chats store its text value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

enum class ReasoningLevel { off, low, medium, high };

template <>
struct RawValues<ReasoningLevel> {
  static constexpr std::string_view typeName = "ReasoningLevel";
  static constexpr std::array<std::pair<ReasoningLevel, std::string_view>, 4> table{{
      {ReasoningLevel::off, "off"},
      {ReasoningLevel::low, "low"},
      {ReasoningLevel::medium, "medium"},
      {ReasoningLevel::high, "high"},
  }};
};

inline constexpr std::array<ReasoningLevel, 4> allReasoningLevels{ReasoningLevel::off, ReasoningLevel::low,
                                                                  ReasoningLevel::medium, ReasoningLevel::high};

constexpr std::string_view displayTitle(ReasoningLevel level) {
  switch (level) {
    case ReasoningLevel::off: return "Off";
    case ReasoningLevel::low: return "Low";
    case ReasoningLevel::medium: return "Medium";
    case ReasoningLevel::high: return "High";
  }
  return {};
}

constexpr bool thinks(ReasoningLevel level) { return level != ReasoningLevel::off; }

// The reasoning effort sent with a request: the level's text, none for off.
constexpr std::optional<std::string_view> effort(ReasoningLevel level) {
  if (level == ReasoningLevel::off) return std::nullopt;
  return rawValue(level);
}

template <class J>
void to_json(J& j, const ReasoningLevel& level) {
  j = std::string(rawValue(level));
}
template <class J>
void from_json(const J& j, ReasoningLevel& level) {
  level = decodeRawValue<ReasoningLevel>(j);
}

}  // namespace OrvaneCore
