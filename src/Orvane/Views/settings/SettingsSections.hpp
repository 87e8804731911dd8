// The sections of the settings window as its sidebar lists them: order,
// title and symbol of each, which ones only the power mode lists, and the two
// labels the model page shares with the window (the automatic choice of a
// job, the helper-model test).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/net/DeepLink.hpp>
#include <OrvaneCore/models/ModelDefaults.hpp>

namespace StorageKit {
struct LocalModel;
}
namespace Orvane {
class AppState;
class HelperModels;
}  // namespace Orvane

namespace OrvaneViews::SettingsSections {

using OrvaneCore::SettingsSection;

// All thirteen in sidebar order (Web Search before Developer).
const std::vector<SettingsSection>& sidebarOrder();
std::string_view title(SettingsSection section);
// A system symbol image name.
std::string_view symbol(SettingsSection section);
bool requiresPowerMode(SettingsSection section);
// The sections the sidebar lists: all of them in power mode, the others
// without the power-only ones; in sidebar order.
std::vector<SettingsSection> visibleSections(bool powerMode);

// The text of a job's automatic choice: "Automatic (Apple Intelligence (on
// device))" for the helper job while the on-device model is its default
// helper, else `fallback` unchanged.
std::string automaticLabel(const Orvane::HelperModels& helperModels, OrvaneCore::ModelJob job,
                           const std::string& fallback);
// Whether the library model was downloaded from a catalogue model whose
// roles include "helper".
bool isHelperModel(const StorageKit::LocalModel& model, const std::set<std::string>& helperCatalogueIDs);
// The catalogue models whose roles include "helper"; empty without a catalogue.
std::set<std::string> helperCatalogueIDs(const Orvane::AppState& state);

}  // namespace OrvaneViews::SettingsSections
