// The user's own hooks: shell commands run before or after a tool call or at
// the end of a turn, and the stored list of them (JSON, at most 20).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/ids/UUID.hpp>

namespace AgentKit {

struct AgentHook {
  enum class Event { beforeTool, afterTool, turnEnd };

  static constexpr std::size_t maxStored = 20;

  OrvaneCore::UUID id;
  Event event = Event::beforeTool;
  std::string tools;  // tool-name patterns; empty means every tool
  std::string command;
  std::int64_t timeoutSeconds = 30;
  bool isEnabled = true;

  bool operator==(const AgentHook&) const = default;

  // The JSON array of the first 20 hooks ("id", "event", "tools", "command",
  // "timeoutSeconds", "isEnabled"); nothing when encoding fails.
  static std::optional<std::string> encodeList(const std::vector<AgentHook>& hooks);
  // No data, or data of which any part does not decode, gives no hooks; a
  // longer list keeps its first 20.
  static std::vector<AgentHook> decodeList(const std::optional<std::string>& data);
};

OrvaneCore::JSON toJSON(const AgentHook& h, const OrvaneCore::JSONEncoder& e);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, AgentHook& h);

}  // namespace AgentKit

template <>
struct OrvaneCore::RawValues<AgentKit::AgentHook::Event> {
  using K = AgentKit::AgentHook::Event;
  static constexpr std::string_view typeName = "Event";
  static constexpr std::array<std::pair<K, std::string_view>, 3> table{{
      {K::beforeTool, "before_tool"},
      {K::afterTool, "after_tool"},
      {K::turnEnd, "turn_end"},
  }};
};
