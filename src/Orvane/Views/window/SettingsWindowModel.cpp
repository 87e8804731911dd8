/*
 * Creates the settings pages with the state and flows they work on, and keeps the sidebar's rows,
 * selection and window sizes up to date. The chosen section lives in the state's links rather than
 * here: select() writes it there and recompute() reads it back. Two bridges drive the updates, one
 * on the root state that calls recompute(), and one on the settings that goes through followMode()
 * first, because losing power mode can also move the selection.
 */
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include <CatalogKit/HFClient.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/settings/EngineSettingsModel.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/settings/AppearanceSettingsModel.hpp>
#include <Orvane/Views/agentsettings/AgentSettingsModel.hpp>
#include <Orvane/Views/agentsettings/SkillsSettingsModel.hpp>
#include <Orvane/Views/agents/AgentEditorSheets.hpp>
#include <Orvane/Views/agentsettings/SkillSheets.hpp>
#include <Orvane/Views/settings/ChatSettingsModel.hpp>
#include <Orvane/Views/settings/HuggingFaceSettingsModel.hpp>
#include <Orvane/Views/developer/DeveloperSettingsModel.hpp>
#include <Orvane/Views/settings/ModelSettingsModel.hpp>
#include <Orvane/Views/settings/SettingsSections.hpp>

namespace OrvaneViews {

using OrvaneCore::SettingsSection;

SettingsWindowModel::SettingsWindowModel(Orvane::AppState& state, Pages pages, QObject* parent)
    : QObject(parent), state_(state) {
  // The pages are handed the flows they call; the state outlives the window.
  Orvane::AppFlows& flows = state.flows();
  appearance_ = std::make_unique<AppearanceSettingsModel>(state);
  chat_ = std::make_unique<ChatSettingsModel>(state);
  general_ = std::make_unique<GeneralSettingsModel>(state, flows.server, std::move(pages.general));
  models_ = std::make_unique<ModelSettingsModel>(state, flows.helperModels, flows.chat, flows.loading);
  // Without a client the page still needs an address to show, so the default base URL stands in.
  const std::string hub = state.hfClient() ? state.hfClient()->baseURL() : CatalogKit::HFClient::defaultBaseURL();
  // Only pages.general has been moved from so far, so reading pages.keychain here is still valid.
  // When it is unset, the app's own keychain service is used.
  huggingFace_ =
      std::make_unique<HuggingFaceSettingsModel>(state, pages.keychain.value_or(OrvaneCore::Keychain::appService), hub);
  engines_ = std::make_unique<EngineSettingsModel>(state, flows.server, flows.engines);
  coding_ = std::make_unique<AgentSettingsModel>(state, flows.agent);
  auto sheets = std::make_unique<AgentEditorSheets>(state, flows.agent, flows.library);
  SkillsSettingsModel::Seams skillSeams;
  // The raw pointer is taken before the unique_ptr is moved into its member, which would leave the
  // local one null. The move does not change the object's address, so the pointer stays good, but
  // the sheets must live as long as the skills page can call them.
  skillSeams.editAgent = [presenter = sheets.get()](const AgentKit::CustomAgent& agent) {
    presenter->openEditor(Orvane::EditedAgent::existing(agent));
  };
  skillSeams.newAgent = [presenter = sheets.get()] { presenter->openNewAgentSheet(); };
  // Captures the state and the chat flow by reference and nothing of this window, so the spawned
  // chat does not rely on the window model.
  skillSeams.startSession = [&state, &chat = flows.chat](const AgentKit::CustomAgent& agent) {
    conc::spawn(state.mainExecutor(), chat.startChat(agent));
  };
  agentSheets_ = std::move(sheets);
  auto skillSheets = std::make_unique<SkillSheets>(state, flows.chat);
  skillSeams.createSkill = [presenter = skillSheets.get()] { presenter->openCreateSheet(); };
  skillSeams.installSkill = [presenter = skillSheets.get()] { presenter->openInstallSheet(); };
  skillSheets_ = std::move(skillSheets);
  // Built last of this group, as the seams are moved away here and must all have been set by then.
  skills_ = std::make_unique<SkillsSettingsModel>(state, std::move(skillSeams));
  // Passed this as its Qt parent, which deletes it, so it is held by a plain pointer and must not
  // be put in a unique_ptr as well.
  developer_ = new DeveloperSettingsModel(state, flows.server, this);
  // The designated initializers must follow the order in which Flows declares its members, or the
  // code does not compile.
  data_ = std::make_unique<DataSettingsPages>(state,
                                              DataSettingsPages::Flows{
                                                  .telemetry = flows.telemetry,
                                                  .library = flows.library,
                                                  .downloads = flows.downloads,
                                                  .memory = flows.memory,
                                                  .agent = flows.agent,
                                              },
                                              std::move(pages.data));
  stateBridge_ = std::make_unique<StateBridge>(state.registrar(), [this] { recompute(); });
  settingsBridge_ = std::make_unique<StateBridge>(state.settings().registrar(), [this] { followMode(); });
  // The settings come first so that followMode() stores the mode. A recompute() before that would
  // take the unset mode as off and build the rows for the wrong mode when power mode is on.
  settingsBridge_->refresh();
  stateBridge_->refresh();
}

// Defined where the page types are complete, as the unique_ptr members need in order to delete
// them.
SettingsWindowModel::~SettingsWindowModel() = default;

// These accessors lend the pages out; this model keeps ownership, so callers must not delete them
// or hold them past its lifetime.
AppearanceSettingsModel* SettingsWindowModel::appearance() const { return appearance_.get(); }
ChatSettingsModel* SettingsWindowModel::chat() const { return chat_.get(); }
GeneralSettingsModel* SettingsWindowModel::general() const { return general_.get(); }
ModelSettingsModel* SettingsWindowModel::models() const { return models_.get(); }
HuggingFaceSettingsModel* SettingsWindowModel::huggingFace() const { return huggingFace_.get(); }
EngineSettingsModel* SettingsWindowModel::engines() const { return engines_.get(); }
AgentSettingsModel* SettingsWindowModel::coding() const { return coding_.get(); }
SkillsSettingsModel* SettingsWindowModel::skills() const { return skills_.get(); }
AgentEditorSheets* SettingsWindowModel::agentSheets() const { return agentSheets_.get(); }

// The mode's rows; a change of mode (not the first reading) that leaves the
// power mode on a power-only page moves to General.
void SettingsWindowModel::followMode() {
  const bool power = state_.settings().isPowerMode();
  // The optional is empty on the first reading, so opening the window counts as no change. Later,
  // true to false can move the selection, while false to true leaves it alone.
  const bool changedMode = powerMode_ && *powerMode_ != power;
  // Stored before the tab is set below, since that write can lead to recompute(), which must
  // already see the new mode.
  powerMode_ = power;
  if (changedMode && !power && SettingsSections::requiresPowerMode(state_.links.settingsTab()))
    state_.links.settingsTab.set(SettingsSection::general);
  // Needed even when the mode is the same, because this callback also brings changes of the
  // interface scale, which the sizes depend on.
  recompute();
}

void SettingsWindowModel::recompute() {
  const bool power = powerMode_.value_or(false);
  const auto tab = state_.links.settingsTab();
  QVariantList rows;
  // Stays -1 when the selected section is not among the visible ones, so no row is highlighted.
  int highlighted = -1;
  for (const auto section : SettingsSections::visibleSections(power)) {
    // Read before the row is appended, so the count so far is the row's index: for the third
    // visible section, two rows exist and the result is 2.
    if (section == tab) highlighted = static_cast<int>(rows.size());
    rows.append(QVariantMap{{"id", qtText(OrvaneCore::rawValue(section))},
                            {"title", qtText(SettingsSections::title(section))},
                            {"symbol", qtText(SettingsSections::symbol(section))}});
  }
  // The widths follow the interface scale; the heights do not.
  const auto scale = state_.settings().interfaceScale();
  // Only the window's minimum and ideal widths are scaled; the three sidebar values are fixed
  // numbers, like the heights.
  const QVariantMap sizes{
      {"minimumWidth", scale.scaled(760)},
      {"idealWidth", scale.scaled(920)},
      {"minimumHeight", 520},
      {"idealHeight", 680},
      {"sidebarMinimum", 170},
      {"sidebarIdeal", 190},
      {"sidebarMaximum", 240},
  };
  const QString selected = qtText(OrvaneCore::rawValue(tab));
  const QString title = qtText(SettingsSections::title(tab));
  // The title is left out of the test because it comes from the same tab as the selected id, so
  // the two change together. Returning here spares the listeners a signal when nothing they read
  // has changed.
  if (rows == rows_ && selected == selected_ && highlighted == highlightedRow_ && sizes == sizes_) return;
  rows_ = std::move(rows);
  selected_ = selected;
  highlightedRow_ = highlighted;
  title_ = title;
  sizes_ = sizes;
  Q_EMIT changed();
}

void SettingsWindowModel::select(const QString& section) {
  // The text is a row's id, the raw value of its section. One that matches no section is ignored,
  // and choosing the current section again writes nothing.
  const auto value = OrvaneCore::fromRawValue<SettingsSection>(section.toStdString());
  if (!value || *value == state_.links.settingsTab()) return;
  state_.links.settingsTab.set(*value);
}

}  // namespace OrvaneViews

#include "moc_SettingsWindowModel.cpp"
