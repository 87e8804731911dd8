/*
 * Turns a shortcut's modifier bits into symbols, an identifier and a hot-key mask by walking one
 * table, which keeps the order the same in both texts. The way back from an identifier is a
 * search: preset builds the identifier of each offered shortcut and compares.
 */
#include "OrvaneCore/desktop/HotKey.hpp"

#include "OrvaneCore/coding/Hashing.hpp"

namespace OrvaneCore {
namespace {

struct ModifierInfo {
  std::int64_t bit;
  std::string_view name;
  std::string_view symbol;
  std::uint32_t carbonMask;
};

// The fixed order of every text and mask.
constexpr std::array<ModifierInfo, 4> modifierTable{{
    {HotKey::Modifiers::control, "control", "\u2303", 0x1000},
    {HotKey::Modifiers::option, "option", "\u2325", 0x0800},
    {HotKey::Modifiers::shift, "shift", "\u21E7", 0x0200},
    {HotKey::Modifiers::command, "command", "\u2318", 0x0100},
}};

}  // namespace

std::string HotKey::displayText() const {
  std::string text;
  for (const auto& m : modifierTable)
    if (modifiers.contains(m.bit)) text += m.symbol;
  return text + keyName;
}

std::string HotKey::describe(std::uint32_t keyCode, Modifiers modifiers) {
  std::string text;
  for (const auto& m : modifierTable)
    if (modifiers.contains(m.bit)) {
      // Each name brings its own "+", so the key code can follow directly: control and option with
      // 49 give "control+option+49", and no modifiers give just "49".
      text += m.name;
      text += '+';
    }
  return text + std::to_string(keyCode);
}

std::string HotKey::id() const { return describe(keyCode, modifiers); }

std::uint32_t HotKey::carbonModifiers() const {
  std::uint32_t mask = 0;
  // The masks are separate bits, so option with command gives 0x0800 | 0x0100 = 0x0900.
  for (const auto& m : modifierTable)
    if (modifiers.contains(m.bit)) mask |= m.carbonMask;
  return mask;
}

const std::vector<HotKey>& HotKey::presets() {
  using M = Modifiers;
  // Built once on the first call and kept, so references into the list stay valid. It must not
  // become empty, since defaultQuickAsk takes its front.
  static const std::vector<HotKey> list{
      {49, M::of({M::option}), "Space"},
      {49, M::of({M::control, M::option}), "Space"},
      {49, M::of({M::option, M::shift}), "Space"},
      {40, M::of({M::option, M::command}), "K"},
      {38, M::of({M::control, M::option, M::command}), "J"},
  };
  return list;
}

const HotKey& HotKey::defaultQuickAsk() { return presets().front(); }

std::optional<HotKey> HotKey::preset(std::string_view id) {
  for (const auto& key : presets())
    if (key.id() == id) return key;
  return std::nullopt;
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::HotKey>::operator()(const OrvaneCore::HotKey& key) const {
  return OrvaneCore::hashFields(key.keyCode, key.modifiers.rawValue, key.keyName);
}
