// The global keyboard shortcut that opens the Quick Ask panel: its key code,
// modifier keys and printed key name, the shortcuts the user can choose from,
// the text that shows a shortcut, the identifier the settings store, and the
// modifier mask of the desktop's hot-key service.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvaneCore {

struct HotKey {
  // A set of modifier keys. Bits other than the four members stay in the
  // raw value but show in no text and no mask.
  struct Modifiers {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t control = 1;
    static constexpr std::int64_t option = 2;
    static constexpr std::int64_t shift = 4;
    static constexpr std::int64_t command = 8;

    constexpr Modifiers() = default;
    constexpr explicit Modifiers(std::int64_t raw) : rawValue(raw) {}
    static constexpr Modifiers of(std::initializer_list<std::int64_t> members) {
      std::int64_t raw = 0;
      for (auto m : members) raw |= m;
      return Modifiers(raw);
    }

    constexpr bool contains(std::int64_t member) const { return (rawValue & member) == member; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr Modifiers unionWith(Modifiers other) const { return Modifiers(rawValue | other.rawValue); }
    constexpr Modifiers intersection(Modifiers other) const { return Modifiers(rawValue & other.rawValue); }
    constexpr Modifiers subtracting(Modifiers other) const { return Modifiers(rawValue & ~other.rawValue); }

    bool operator==(const Modifiers&) const = default;
  };

  std::uint32_t keyCode = 0;
  Modifiers modifiers;
  std::string keyName;

  bool operator==(const HotKey&) const = default;

  // The modifier symbols in the fixed order control, option, shift,
  // command, then the key name ("⌥Space").
  std::string displayText() const;
  // The text under which the settings keep this shortcut.
  std::string id() const;
  // The mask of the hot-key service: controlKey 0x1000, optionKey 0x0800,
  // shiftKey 0x0200, cmdKey 0x0100.
  std::uint32_t carbonModifiers() const;

  // The names of the set modifiers in the fixed order and the key code in
  // decimal, joined with "+" ("option+49").
  static std::string describe(std::uint32_t keyCode, Modifiers modifiers);
  // The shortcuts offered to the user; the first is the default.
  static const std::vector<HotKey>& presets();
  static const HotKey& defaultQuickAsk();
  // The first preset whose identifier equals `id` exactly.
  static std::optional<HotKey> preset(std::string_view id);
};

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::HotKey> {
  std::size_t operator()(const OrvaneCore::HotKey& key) const;
};
