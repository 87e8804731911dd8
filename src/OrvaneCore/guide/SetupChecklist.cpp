/*
 * Tracks which setup steps are done and whether the checklist was dismissed, and derives from
 * those two fields what is offered, what is left and whether to show the list. The queries build
 * on each other: items filters by mode, pending removes finished steps, and isComplete and
 * shouldShow follow from that. encoded and decoded turn the state into JSON and back, with
 * unusable input falling back to defaults.
 */
#include "OrvaneCore/guide/SetupChecklist.hpp"

#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include "OrvaneCore/coding/Hashing.hpp"

namespace OrvaneCore {

// This order governs items, pending and the encoded names. A step left out here would be neither
// offered nor saved.
std::array<SetupChecklist::Item, 5> SetupChecklist::allItems() {
  return {Item::loadModel, Item::firstChat, Item::tryAgent, Item::addFolder, Item::connectApp};
}

std::string_view SetupChecklist::title(Item item) {
  switch (item) {
    case Item::loadModel: return "Load a model";
    case Item::firstChat: return "Have your first chat";
    case Item::tryAgent: return "Try an agent";
    case Item::addFolder: return "Add a folder";
    case Item::connectApp: return "Connect an app";
  }
  // Reached only by a value outside the enum; it gives an empty title.
  return {};
}

std::string_view SetupChecklist::symbol(Item item) {
  switch (item) {
    case Item::loadModel: return "cpu";
    case Item::firstChat: return "bubble.left";
    case Item::tryAgent: return "person.crop.circle.badge.checkmark";
    case Item::addFolder: return "folder.badge.plus";
    case Item::connectApp: return "puzzlepiece.extension";
  }
  return {};
}

bool SetupChecklist::isPowerOnly(Item item) { return item == Item::connectApp; }

std::vector<SetupChecklist::Item> SetupChecklist::items(bool powerMode) const {
  std::vector<Item> offered;
  for (Item item : allItems())
    if (powerMode || !isPowerOnly(item)) offered.push_back(item);
  return offered;
}

// Completeness depends on the mode: with the other four steps done, nothing is pending until power
// mode adds connectApp.
std::vector<SetupChecklist::Item> SetupChecklist::pending(bool powerMode) const {
  std::vector<Item> left;
  for (Item item : items(powerMode))
    if (!done.contains(item)) left.push_back(item);
  return left;
}

bool SetupChecklist::isComplete(bool powerMode) const { return pending(powerMode).empty(); }

bool SetupChecklist::shouldShow(bool powerMode) const { return !dismissed && !isComplete(powerMode); }

// True only when the step was not done before, so a repeated call changes nothing and returns
// false.
bool SetupChecklist::markDone(Item item) { return done.insert(item).second; }

std::string SetupChecklist::encoded() const {
  // Starting from an explicit array makes an empty set encode as [] rather than null.
  nlohmann::json names = nlohmann::json::array();
  for (Item item : allItems())
    if (done.contains(item)) names.push_back(rawValue(item));
  return nlohmann::json{{"done", names}, {"dismissed", dismissed}}.dump();
}

// The two fields are read independently, so a bad one keeps its default without losing the other.
SetupChecklist SetupChecklist::decoded(const std::optional<std::string>& data) {
  if (!data) return {};
  const auto json = jsontext::tryParse(*data).value_or(nlohmann::json());
  if (!json.is_object()) return {};  // also what a parse failure gives
  SetupChecklist checklist;
  if (auto it = json.find("done"); it != json.end() && it->is_array()) {
    bool allStrings = true;
    for (const auto& e : *it) allStrings = allStrings && e.is_string();
    // A single non-string entry discards the whole list, whereas a string that names no known step
    // is merely skipped.
    if (allStrings)
      for (const auto& e : *it)
        if (auto item = fromRawValue<Item>(e.get<std::string>())) checklist.done.insert(*item);
  }
  if (auto it = json.find("dismissed"); it != json.end() && it->is_boolean()) checklist.dismissed = it->get<bool>();
  return checklist;
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::SetupChecklist::Item>::operator()(OrvaneCore::SetupChecklist::Item item) const {
  // Hashes the raw name, so the result does not depend on the enum's numeric order.
  return std::hash<std::string_view>{}(OrvaneCore::rawValue(item));
}

std::size_t std::hash<OrvaneCore::SetupChecklist>::operator()(const OrvaneCore::SetupChecklist& checklist) const {
  // A sum does not depend on the order the items are visited in.
  std::size_t items = 0;
  for (auto item : checklist.done) items += std::hash<OrvaneCore::SetupChecklist::Item>{}(item);
  return OrvaneCore::hashFields(items, checklist.dismissed);
}
