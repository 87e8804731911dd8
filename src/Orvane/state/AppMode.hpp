// The enumerations of the application's settings: beginner or power mode,
// consent to usage reports, and how the coding agent gets approval.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include <OrvaneCore/coding/RawValueEnum.hpp>

namespace Orvane {

// In beginner, ServerSwitch stops the local server and passes on no idle-unload time, without
// changing either setting.
enum class AppMode { beginner, power };
// unknown comes first, so a value-initialised consent is neither granted nor denied.
enum class TelemetryConsent { unknown, granted, denied };
enum class AgentPermissionMode { ask, autoApprove, modelDecides };  // raw "ask", "auto", "modelDecides"

}  // namespace Orvane

template <>
struct OrvaneCore::RawValues<Orvane::AppMode> {
  static constexpr std::string_view typeName = "AppMode";
  // The size must grow with the enumeration: one row too many does not compile, while a size of 3
  // with two rows would add a {beginner, ""} entry.
  static constexpr std::array<std::pair<Orvane::AppMode, std::string_view>, 2> table{{
      {Orvane::AppMode::beginner, "beginner"},
      {Orvane::AppMode::power, "power"},
  }};
};

template <>
struct OrvaneCore::RawValues<Orvane::TelemetryConsent> {
  static constexpr std::string_view typeName = "TelemetryConsent";
  static constexpr std::array<std::pair<Orvane::TelemetryConsent, std::string_view>, 3> table{{
      {Orvane::TelemetryConsent::unknown, "unknown"},
      {Orvane::TelemetryConsent::granted, "granted"},
      {Orvane::TelemetryConsent::denied, "denied"},
  }};
};

template <>
struct OrvaneCore::RawValues<Orvane::AgentPermissionMode> {
  static constexpr std::string_view typeName = "AgentPermissionMode";
  // autoApprove maps to "auto", not to its own name, so the raw text cannot be derived from the
  // enumerator's spelling.
  static constexpr std::array<std::pair<Orvane::AgentPermissionMode, std::string_view>, 3> table{{
      {Orvane::AgentPermissionMode::ask, "ask"},
      {Orvane::AgentPermissionMode::autoApprove, "auto"},
      {Orvane::AgentPermissionMode::modelDecides, "modelDecides"},
  }};
};
