// The setup checklist's conditions, read from the state (so that the
// tracking sees every property they read), the action behind each item, and
// the tip of the day with the record of the tip shown.
#include <chrono>

#include <AgentKit/agents/CustomAgent.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/StarterAgents.hpp>

namespace Orvane {

using ChecklistItem = OrvaneCore::SetupChecklist::Item;

namespace {

void showSettingsSection(AppState& state, OrvaneCore::SettingsSection section) {
  state.setSettingsTab(section);
  if (state.openSettingsWindow) state.openSettingsWindow();
}

std::string today(const AppState& state) {
  return OrvaneCore::DiscoveryTip::dayString(std::chrono::system_clock::now(), state.calendar);
}

}  // namespace

std::set<ChecklistItem> AppState::setupChecklistProgress() const {
  std::set<ChecklistItem> done;
  if (!models.loadedModels().empty()) done.insert(ChecklistItem::loadModel);
  for (const auto& message : chats.messages()) {
    if (message.role == EngineKit::ChatRole::assistant) {
      done.insert(ChecklistItem::firstChat);
      break;
    }
  }
  for (const auto& [thread, controller] : agents.agents()) {
    if (controller && controller->persona()) {
      done.insert(ChecklistItem::tryAgent);
      break;
    }
  }
  for (const auto& project : chats.projects()) {
    if (project.allowCoding) {
      done.insert(ChecklistItem::addFolder);
      break;
    }
  }
  if (const auto& server = services_.server;
      server && std::holds_alternative<APIServerKit::APIServer::Running>(server->state()))
    done.insert(ChecklistItem::connectApp);
  return done;
}

void AppState::performChecklistItem(ChecklistItem item) {
  switch (item) {
    case ChecklistItem::loadModel: chats.screen.set(SidebarItem::models()); return;
    case ChecklistItem::firstChat:
      chats.screen.set(std::nullopt);
      chats.workMode.set(WorkMode::chat);
      // An empty chat is already there to write into.
      if (chats.messages().empty() && chats.selectedChatID()) return;
      conc::spawn(mainExecutor(), flows().chat.newChat(false, std::nullopt));
      return;
    case ChecklistItem::tryAgent: {
      const auto library = composerAgentLibrary(*this);
      auto agent = library.agent("researcher");
      if (!agent) agent = library.agent("planner");
      if (!agent) {
        showSettingsSection(*this, OrvaneCore::SettingsSection::skills);
        return;
      }
      chats.screen.set(std::nullopt);
      chats.workMode.set(WorkMode::code);
      conc::spawn(mainExecutor(), startChat(std::move(*agent)));
      return;
    }
    case ChecklistItem::addFolder:
      chats.screen.set(std::nullopt);
      chats.workMode.set(WorkMode::code);
      flows().agent.addProject();
      return;
    case ChecklistItem::connectApp: showSettingsSection(*this, OrvaneCore::SettingsSection::developer); return;
  }
}

std::optional<OrvaneCore::DiscoveryTip> AppState::discoveryTip() const {
  if (!settings().discoveryCards()) return std::nullopt;
  return OrvaneCore::DiscoveryTip::choose(today(*this), settings().discoveryShown(), settings().setupChecklist().done,
                                          settings().isPowerMode(), OrvaneCore::DiscoveryTip::all());
}

void AppState::markDiscoveryTipShown(const std::string& id) {
  OrvaneCore::DiscoveryTip::Shown shown{id, today(*this)};
  if (settings().discoveryShown() == shown) return;
  settings().discoveryShown.set(std::move(shown));
}

}  // namespace Orvane
