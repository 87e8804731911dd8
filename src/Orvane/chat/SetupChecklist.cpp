// The setup checklist's conditions, read from the state (so that the
// tracking sees every property they read), the action behind each item, and
// the tip of the day with the record of the tip shown.
#include <chrono>

#include <AgentKit/agents/CustomAgent.hpp>

#include <Orvane/APIServerController.hpp>
#include <Orvane/AppState.hpp>
#include <Orvane/chat/StarterAgents.hpp>

namespace Orvane {

using Item = OrvaneCore::SetupChecklist::Item;

namespace {

void showSettingsSection(AppState& state, OrvaneCore::SettingsSection section) {
  state.setSettingsTab(section);
  if (state.openSettingsWindow) state.openSettingsWindow();
}

std::string today(const AppState& state) {
  return OrvaneCore::DiscoveryTip::dayString(std::chrono::system_clock::now(), state.calendar);
}

}  // namespace

std::set<Item> AppState::setupChecklistProgress() const {
  std::set<Item> done;
  if (!models.loadedModels().empty()) done.insert(Item::loadModel);
  for (const auto& message : chats.messages()) {
    if (message.role == EngineKit::ChatRole::assistant) {
      done.insert(Item::firstChat);
      break;
    }
  }
  for (const auto& [thread, controller] : agents.agents()) {
    if (controller && controller->persona()) {
      done.insert(Item::tryAgent);
      break;
    }
  }
  for (const auto& project : chats.projects()) {
    if (project.allowCoding) {
      done.insert(Item::addFolder);
      break;
    }
  }
  if (const auto& server = services_.server;
      server && std::holds_alternative<APIServerKit::APIServer::Running>(server->state()))
    done.insert(Item::connectApp);
  return done;
}

void AppState::performChecklistItem(Item item) {
  switch (item) {
    case Item::loadModel: chats.screen.set(SidebarItem::models()); return;
    case Item::firstChat:
      chats.screen.set(std::nullopt);
      chats.workMode.set(WorkMode::chat);
      // An empty chat is already there to write into.
      if (chats.messages().empty() && chats.selectedChatID()) return;
      conc::spawn(mainExecutor(), newChat(false, std::nullopt));
      return;
    case Item::tryAgent: {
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
    case Item::addFolder:
      chats.screen.set(std::nullopt);
      chats.workMode.set(WorkMode::code);
      addProject();
      return;
    case Item::connectApp: showSettingsSection(*this, OrvaneCore::SettingsSection::developer); return;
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
