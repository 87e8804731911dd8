// How long an idle loaded model stays loaded: for a duration or for ever,
// made from a number of seconds or from a client's text ("300", "5m",
// "1h30m", "-1").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace EngineKit {

struct KeepAlive {
  enum class Kind { forever, duration };
  Kind kind = Kind::forever;
  std::chrono::milliseconds duration{0};  // duration only

  // The engine runtime never unloads sooner than this after a model's last
  // use, so a shorter duration (0 included) acts as this one.
  static constexpr std::chrono::seconds minimumIdle{2};
  static constexpr double maximumSeconds = 604800;  // seven days

  static KeepAlive forever() { return {Kind::forever, {}}; }
  static KeepAlive ofDuration(std::chrono::milliseconds d) { return {Kind::duration, d}; }

  // For a finite number: negative gives forever, anything else is capped at
  // seven days and cut to whole milliseconds. Minus zero is not negative.
  static KeepAlive fromSeconds(double seconds);
  // A plain number of seconds or a duration text with the units ms, s, m and
  // h (any letter case); nothing when the text cannot be read.
  static std::optional<KeepAlive> parse(std::string_view text);

  bool operator==(const KeepAlive& o) const {
    return kind == o.kind && (kind == Kind::forever || duration == o.duration);
  }
};

}  // namespace EngineKit

template <>
struct std::hash<EngineKit::KeepAlive> {
  std::size_t operator()(const EngineKit::KeepAlive& k) const noexcept;
};
