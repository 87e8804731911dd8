// The highlighted row of a suggestion list under the message box, and how
// one key press (arrows, Tab, Return, Escape) moves it and what the composer
// is to do next. The list and its length belong to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

struct SuggestionSelection {
  enum class Key { up, down, tab, enter, escape };

  struct Outcome {
    enum class Kind { apply, ignored, moved, dismiss };
    Kind kind = Kind::ignored;
    std::int64_t row = 0;  // apply only

    static Outcome apply(std::int64_t row) { return {Kind::apply, row}; }
    static Outcome ignored() { return {Kind::ignored, 0}; }
    static Outcome moved() { return {Kind::moved, 0}; }
    static Outcome dismiss() { return {Kind::dismiss, 0}; }

    bool operator==(const Outcome& o) const { return kind == o.kind && (kind != Kind::apply || row == o.row); }
  };

  std::optional<std::int64_t> index;

  // With `onlyWhenHighlighted` and no highlight, only the arrows act.
  Outcome handle(Key key, std::int64_t count, bool onlyWhenHighlighted = false);
  // The highlighted row when it lies within `count` rows.
  std::optional<std::int64_t> current(std::int64_t count) const;
  void reset() { index.reset(); }

  bool operator==(const SuggestionSelection&) const = default;
};

template <>
struct RawValues<SuggestionSelection::Key> {
  using K = SuggestionSelection::Key;
  static constexpr std::string_view typeName = "Key";
  static constexpr std::array<std::pair<K, std::string_view>, 5> table{{
      {K::up, "up"},
      {K::down, "down"},
      {K::tab, "tab"},
      {K::enter, "return"},
      {K::escape, "escape"},
  }};
};

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::SuggestionSelection> {
  std::size_t operator()(const OrvaneCore::SuggestionSelection& s) const noexcept {
    return s.index ? std::hash<std::int64_t>{}(*s.index) * 2 + 1 : 0;
  }
};
