// How the coding agent talks to a model: the user's three-way choice for each
// of the profile's decisions (text tool calls, the short prompt).
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include <OrvaneCore/RawValueEnum.hpp>

namespace AgentKit {

struct AgentModelProfile {
  enum class Choice { automatic, on, off };
};

}  // namespace AgentKit

template <>
struct OrvaneCore::RawValues<AgentKit::AgentModelProfile::Choice> {
  using K = AgentKit::AgentModelProfile::Choice;
  static constexpr std::string_view typeName = "Choice";
  static constexpr std::array<std::pair<K, std::string_view>, 3> table{{
      {K::automatic, "automatic"},
      {K::on, "on"},
      {K::off, "off"},
  }};
};
