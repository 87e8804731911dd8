// The value of one usage-event parameter: a text, a signed integer or a truth
// value.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace TelemetryKit {

struct TelemetryValue {
  std::variant<std::string, std::int64_t, bool> value;

  TelemetryValue(std::string s) : value(std::move(s)) {}
  TelemetryValue(const char* s) : value(std::string(s)) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) TelemetryValue(I i) : value(static_cast<std::int64_t>(i)) {}
  TelemetryValue(bool b) : value(b) {}

  // The text itself, the integer in decimal, or "true" / "false".
  std::string text() const;

  bool operator==(const TelemetryValue&) const = default;
};

using TelemetryParameters = std::map<std::string, TelemetryValue>;

}  // namespace TelemetryKit
