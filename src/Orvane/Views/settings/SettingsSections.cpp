#include <Orvane/Views/settings/SettingsSections.hpp>

#include <algorithm>
#include <array>

#include <EngineKit/AppleFoundationEngine.hpp>
#include <StorageKit/LocalModel.hpp>

#include <Orvane/helpers/HelperModels.hpp>
#include <Orvane/state/AppState.hpp>

namespace OrvaneViews::SettingsSections {

namespace {

struct SectionRow {
  SettingsSection section;
  std::string_view title;
  std::string_view symbol;
};

using S = SettingsSection;

// The sidebar's table, in its order.
constexpr std::array<SectionRow, 13> sectionTable{{
    {S::general, "General", "gearshape"},
    {S::chat, "Chat", "bubble.left.and.bubble.right"},
    {S::appearance, "Appearance", "textformat.size"},
    {S::models, "Models", "cpu"},
    {S::engines, "Engines", "engine.combustion"},
    {S::storage, "Storage", "internaldrive"},
    {S::huggingFace, "Hugging Face", "key"},
    {S::skills, "Skills", "sparkles"},
    {S::memory, "Memory", "brain"},
    {S::agent, "Coding", "chevron.left.forwardslash.chevron.right"},
    {S::webSearch, "Web Search", "globe"},
    {S::developer, "Developer", "terminal"},
    {S::privacy, "Privacy", "hand.raised"},
}};

const SectionRow& rowOf(SettingsSection section) {
  return *std::ranges::find(sectionTable, section, &SectionRow::section);
}

}  // namespace

const std::vector<SettingsSection>& sidebarOrder() {
  static const std::vector<SettingsSection> order = [] {
    std::vector<SettingsSection> all;
    for (const auto& row : sectionTable) all.push_back(row.section);
    return all;
  }();
  return order;
}

std::string_view title(SettingsSection section) { return rowOf(section).title; }
std::string_view symbol(SettingsSection section) { return rowOf(section).symbol; }
bool requiresPowerMode(SettingsSection section) { return OrvaneCore::isPowerOnly(section); }

std::vector<SettingsSection> visibleSections(bool powerMode) {
  std::vector<SettingsSection> out;
  for (const auto section : sidebarOrder())
    if (powerMode || !requiresPowerMode(section)) out.push_back(section);
  return out;
}

std::string automaticLabel(const Orvane::HelperModels& helperModels, OrvaneCore::ModelJob job,
                           const std::string& fallback) {
  if (job == OrvaneCore::ModelJob::helper && helperModels.appleModelIsDefaultHelper())
    return "Automatic (" + std::string(EngineKit::AppleFoundationEngine::displayName) + ")";
  return fallback;
}

bool isHelperModel(const StorageKit::LocalModel& model, const std::set<std::string>& helperCatalogueIDs) {
  return model.catalogueModelID && helperCatalogueIDs.contains(*model.catalogueModelID);
}

std::set<std::string> helperCatalogueIDs(const Orvane::AppState& state) {
  std::set<std::string> ids;
  if (const auto& catalogue = state.downloads.catalogue().catalogue) {
    for (const auto& model : catalogue->models)
      if (model.isHelper()) ids.insert(model.id);
  }
  return ids;
}

}  // namespace OrvaneViews::SettingsSections
