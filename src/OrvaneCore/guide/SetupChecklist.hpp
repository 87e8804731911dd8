// The card of first steps a new user is guided through: which steps are
// offered in each mode, which are still to do, when the card shows, and the
// JSON form the settings keep it in.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

struct SetupChecklist {
  // In card order.
  enum class Item { loadModel, firstChat, tryAgent, addFolder, connectApp };

  static std::array<Item, 5> allItems();
  static std::string_view title(Item item);
  // A system symbol image name.
  static std::string_view symbol(Item item);
  static bool isPowerOnly(Item item);

  std::set<Item> done;
  bool dismissed = false;

  bool operator==(const SetupChecklist&) const = default;

  // The steps the card offers in the given mode, in card order.
  std::vector<Item> items(bool powerMode) const;
  std::vector<Item> pending(bool powerMode) const;
  bool isComplete(bool powerMode) const;
  bool shouldShow(bool powerMode) const;
  // Adds the step; true when it was not done before.
  bool markDone(Item item);

  // {"done": [raw values in card order], "dismissed": bool}.
  std::string encoded() const;
  // Lenient: unknown steps are skipped, a wrong "done" or "dismissed" reads
  // as empty or false, and data that is absent, not JSON or not an object
  // gives the empty checklist.
  static SetupChecklist decoded(const std::optional<std::string>& data);
};

template <>
struct RawValues<SetupChecklist::Item> {
  using K = SetupChecklist::Item;
  static constexpr std::string_view typeName = "SetupChecklist.Item";
  static constexpr std::array<std::pair<K, std::string_view>, 5> table{{
      {K::loadModel, "loadModel"},
      {K::firstChat, "firstChat"},
      {K::tryAgent, "tryAgent"},
      {K::addFolder, "addFolder"},
      {K::connectApp, "connectApp"},
  }};
};

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::SetupChecklist::Item> {
  std::size_t operator()(OrvaneCore::SetupChecklist::Item item) const;
};

template <>
struct std::hash<OrvaneCore::SetupChecklist> {
  std::size_t operator()(const OrvaneCore::SetupChecklist& checklist) const;
};
