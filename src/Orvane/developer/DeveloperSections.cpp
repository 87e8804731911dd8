/*
 * Writes the page's choices into the application settings and then hands them on. Each setter
 * stores its new value before it calls the callback, so whatever the callback reads is already
 * current. Maps and lists are changed on a copy and set back as a whole. The two add rows test
 * their fields with a matching check before they write, and clear them once the entry is stored.
 * The rows for elevated keys join the server's key list with the ids kept in the settings.
 */
#include <Orvane/developer/DeveloperSections.hpp>

#include <algorithm>

#include <AgentKit/agents/DefinitionText.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/settings/AppSettings.hpp>

namespace Orvane {

using AgentKit::DefinitionText::trimSpacesAndTabs;

DeveloperSections::DeveloperSections(AppSettings& settings, APIServerController& server,
                                     std::function<void()> applyServerSettings)
    : settings_(settings), server_(server), applyServerSettings_(std::move(applyServerSettings)) {}

// The callback may be empty; the setting is then stored and nothing is handed on.
void DeveloperSections::changed() const {
  if (applyServerSettings_) applyServerSettings_();
}

const std::vector<std::int64_t>& DeveloperSections::idleUnloadChoices() {
  static const std::vector<std::int64_t> choices{0, 5, 15, 30, 60};
  return choices;
}

std::string DeveloperSections::idleUnloadLabel(std::int64_t minutes) {
  if (minutes == 0) return "Never";
  return std::to_string(minutes) + " minutes";
}

const std::vector<std::int64_t>& DeveloperSections::parallelSlotChoices() {
  static const std::vector<std::int64_t> choices{1, 2, 4, 8};
  return choices;
}

// With the idle choices 0, 5, 15, 30 and 60, a stored 15 gives 2 and a stored 20 gives -1, so a
// caller must test for -1 before indexing.
int DeveloperSections::choiceIndex(const std::vector<std::int64_t>& choices, std::int64_t value) {
  const auto found = std::ranges::find(choices, value);
  return found == choices.end() ? -1 : static_cast<int>(found - choices.begin());
}

void DeveloperSections::setAutoLoad(bool on) {
  settings_.apiServerAutoLoad.set(on);
  changed();
}

void DeveloperSections::setIdleUnloadMinutes(std::int64_t minutes) {
  settings_.apiServerIdleUnloadMinutes.set(minutes);
  changed();
}

void DeveloperSections::setParallelSlots(std::int64_t slots) {
  settings_.apiServerParallelSlots.set(slots);
  changed();
}

std::vector<std::pair<std::string, std::string>> DeveloperSections::aliases() const {
  // The stored map orders its names with std::string's comparison, which
  // compares bytes as unsigned values: upper case sorts first.
  const auto& stored = settings_.apiServerAliases();
  // The pairs are copied, so the result stays valid when a later add or removal replaces the
  // stored map.
  return {stored.begin(), stored.end()};
}

// A name made only of spaces and tabs counts as empty; the model id is tested as it stands.
bool DeveloperSections::canAddAlias() const {
  return !trimSpacesAndTabs(newAliasName).empty() && !newAliasModel.empty();
}

void DeveloperSections::addAlias() {
  if (!canAddAlias()) return;
  auto aliases = settings_.apiServerAliases();
  // The name is stored trimmed, so "fast" typed with a space on either side updates the alias
  // "fast" rather than adding a second one.
  aliases[std::string(trimSpacesAndTabs(newAliasName))] = newAliasModel;
  settings_.apiServerAliases.set(std::move(aliases));
  newAliasName.clear();
  newAliasModel.clear();
  changed();
}

void DeveloperSections::removeAlias(const std::string& name) {
  auto aliases = settings_.apiServerAliases();
  // An unknown name erases nothing, yet the map is still written and handed on.
  aliases.erase(name);
  settings_.apiServerAliases.set(std::move(aliases));
  changed();
}

bool DeveloperSections::canAddOrigin() const { return !trimSpacesAndTabs(newOrigin).empty(); }

void DeveloperSections::addOrigin() {
  if (!canAddOrigin()) return;
  auto origins = settings_.apiServerCORSOrigins();
  origins.emplace_back(trimSpacesAndTabs(newOrigin));
  settings_.apiServerCORSOrigins.set(std::move(origins));
  newOrigin.clear();
  changed();
}

void DeveloperSections::removeOrigin(const std::string& origin) {
  auto origins = settings_.apiServerCORSOrigins();
  std::erase(origins, origin);
  settings_.apiServerCORSOrigins.set(std::move(origins));
  changed();
}

void DeveloperSections::setAgentAPI(bool on) {
  settings_.headlessAgentEnabled.set(on);
  changed();
}

std::vector<DeveloperSections::ElevatedKeyRow> DeveloperSections::elevatedKeyRows() const {
  std::vector<ElevatedKeyRow> rows;
  // The key list is read even while the rows are hidden, so that whoever
  // observes this read follows the keys from the start.
  const auto& keys = server_.keys();
  if (!settings_.headlessAgentEnabled()) return rows;
  for (const auto& key : keys) {
    rows.push_back({key.id, mayRaiseShellModeLabel(key.name), mayRaiseShellMode(key.id)});
  }
  return rows;
}

bool DeveloperSections::mayRaiseShellMode(const std::string& keyID) const {
  // Both calls must reach the same stored list, because iterators of two separate copies could not
  // be compared.
  return std::ranges::find(settings_.headlessElevatedKeyIDs(), keyID) != settings_.headlessElevatedKeyIDs().end();
}

void DeveloperSections::setMayRaiseShellMode(const std::string& keyID, bool on) {
  auto ids = settings_.headlessElevatedKeyIDs();
  // Erasing first keeps the id from being listed twice when an elevated key is switched on again.
  std::erase(ids, keyID);
  if (on) ids.push_back(keyID);
  settings_.headlessElevatedKeyIDs.set(std::move(ids));
  changed();
}

std::string DeveloperSections::mayRaiseShellModeLabel(const std::string& keyName) {
  return keyName + " may raise the shell mode";
}

}  // namespace Orvane
