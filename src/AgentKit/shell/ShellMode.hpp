// How a session lets the agent's shell commands through, and one line of a
// session's shell activity list: which command was decided, by whom, why and
// when.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/ids/UUID.hpp>

namespace AgentKit {

enum class ShellMode { off, ask, autoReview, allowAll };

namespace ShellModes {
constexpr std::array<ShellMode, 4> allCases{ShellMode::off, ShellMode::ask, ShellMode::autoReview, ShellMode::allowAll};
std::string_view title(ShellMode mode);
std::string_view detail(ShellMode mode);
// All four in order; limited: ask, then off.
std::vector<ShellMode> choices(bool limited);
// The explicit mode, else the inherited one (a missing or allow-all inherited
// mode gives the fallback); limited turns every mode but off into ask.
ShellMode resolve(std::optional<ShellMode> explicitMode, std::optional<ShellMode> inherited, ShellMode fallback,
                  bool limited);
}  // namespace ShellModes

struct ShellActivityEntry {
  enum class Clearance { judge, reviewer, savedApproval, user, allowAll, denied, skipped, hook, toolRule };

  OrvaneCore::UUID id;
  std::string command;
  Clearance clearance = Clearance::denied;
  std::optional<std::string> reason;
  OrvaneCore::Date timestamp;

  bool operator==(const ShellActivityEntry&) const = default;
};

}  // namespace AgentKit

namespace OrvaneCore {
template <>
struct RawValues<AgentKit::ShellMode> {
  static constexpr std::string_view typeName = "ShellMode";
  static constexpr std::array<std::pair<AgentKit::ShellMode, std::string_view>, 4> table{{
      {AgentKit::ShellMode::off, "off"},
      {AgentKit::ShellMode::ask, "ask"},
      {AgentKit::ShellMode::autoReview, "auto_review"},
      {AgentKit::ShellMode::allowAll, "allow_all"},
  }};
};
template <>
struct RawValues<AgentKit::ShellActivityEntry::Clearance> {
  using C = AgentKit::ShellActivityEntry::Clearance;
  static constexpr std::string_view typeName = "ShellActivityEntry.Clearance";
  static constexpr std::array<std::pair<C, std::string_view>, 9> table{{
      {C::judge, "Judge"},
      {C::reviewer, "Reviewer"},
      {C::savedApproval, "Saved approval"},
      {C::user, "Approved by you"},
      {C::allowAll, "Allow all"},
      {C::denied, "Refused"},
      {C::skipped, "Skipped"},
      {C::hook, "Your hook"},
      {C::toolRule, "Your tool rule"},
  }};
};
}  // namespace OrvaneCore

namespace AgentKit {
template <class J>
void to_json(J& j, const ShellMode& m) {
  j = std::string(OrvaneCore::rawValue(m));
}
template <class J>
void from_json(const J& j, ShellMode& m) {
  m = OrvaneCore::decodeRawValue<ShellMode>(j);
}
}  // namespace AgentKit
