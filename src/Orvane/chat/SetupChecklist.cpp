// The setup checklist's conditions, read from the state (so that the
// tracking sees every property they read), the action behind each item, and
// the tip of the day with the record of the tip shown.
#include <chrono>

#include <AgentKit/agents/CustomAgent.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/server/APIServerController.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/StarterAgents.hpp>

namespace Orvane {

using ChecklistItem = OrvaneCore::SetupChecklist::Item;

namespace {

// The section is set before the window is asked to open, so that the window finds it already
// chosen. The opening hook may be unset; then only the section changes.
void showSettingsSection(AppState& state, OrvaneCore::SettingsSection section) {
  state.links.settingsTab.set(section);
  if (state.openSettingsWindow) state.openSettingsWindow();
}

// Both the choice of a tip and the record of the one shown take their day from here, so the two
// strings compare equal within one day of the state's calendar.
std::string today(const AppState& state) {
  return OrvaneCore::DiscoveryTip::dayString(std::chrono::system_clock::now(), state.calendar);
}

}  // namespace

// Rebuilt from the present state on each call, with nothing remembered between calls: once no
// model is loaded, loadModel is absent from the next result. The loops stop at the first match,
// since one is enough to complete an item.
std::set<ChecklistItem> ChatFlow::setupChecklistProgress() const {
  std::set<ChecklistItem> done;
  if (!state_.models.loadedModels().empty()) done.insert(ChecklistItem::loadModel);
  for (const auto& message : state_.chats.messages()) {
    if (message.role == EngineKit::ChatRole::assistant) {
      done.insert(ChecklistItem::firstChat);
      break;
    }
  }
  for (const auto& [thread, controller] : state_.agents.agents()) {
    // An entry of the map may hold a null controller, hence the check before the persona is read.
    if (controller && controller->persona()) {
      done.insert(ChecklistItem::tryAgent);
      break;
    }
  }
  for (const auto& project : state_.chats.projects()) {
    if (project.allowCoding) {
      done.insert(ChecklistItem::addFolder);
      break;
    }
  }
  // A server object alone doesn't complete the item; its state must hold the Running alternative.
  if (const auto& server = state_.services().server;
      server && std::holds_alternative<APIServerKit::APIServer::Running>(server->state()))
    done.insert(ChecklistItem::connectApp);
  return done;
}

void ChatFlow::performChecklistItem(ChecklistItem item) {
  switch (item) {
    case ChecklistItem::loadModel: state_.chats.screen.set(SidebarItem::models()); return;
    case ChecklistItem::firstChat:
      state_.chats.screen.set(std::nullopt);
      state_.chats.workMode.set(WorkMode::chat);
      // An empty chat is already there to write into.
      if (state_.chats.messages().empty() && state_.chats.selectedChatID()) return;
      conc::spawn(state_.mainExecutor(), newChat(false, std::nullopt));
      return;
    case ChecklistItem::tryAgent: {
      // "researcher" is preferred and "planner" is the fallback. With neither in the library, the
      // skills settings open instead, and the screen and work mode stay as they were, because both
      // are changed only after an agent is found.
      const auto library = composerAgentLibrary(state_);
      auto agent = library.agent("researcher");
      if (!agent) agent = library.agent("planner");
      if (!agent) {
        showSettingsSection(state_, OrvaneCore::SettingsSection::skills);
        return;
      }
      state_.chats.screen.set(std::nullopt);
      state_.chats.workMode.set(WorkMode::code);
      conc::spawn(state_.mainExecutor(), startChat(std::move(*agent)));
      return;
    }
    case ChecklistItem::addFolder:
      state_.chats.screen.set(std::nullopt);
      state_.chats.workMode.set(WorkMode::code);
      agent_.addProject();
      return;
    case ChecklistItem::connectApp: showSettingsSection(state_, OrvaneCore::SettingsSection::developer); return;
  }
}

std::optional<OrvaneCore::DiscoveryTip> ChatFlow::discoveryTip() const {
  if (!state_.settings().discoveryCards()) return std::nullopt;
  return OrvaneCore::DiscoveryTip::choose(today(state_), state_.settings().discoveryShown(),
                                          state_.settings().setupChecklist().done, state_.settings().isPowerMode(),
                                          OrvaneCore::DiscoveryTip::all());
}

void ChatFlow::markDiscoveryTipShown(const std::string& id) {
  OrvaneCore::DiscoveryTip::Shown shown{id, today(state_)};
  // The record pairs the tip with the day, so a repeated call for the same tip on the same day
  // ends here without another write, while the same tip on a later day is recorded again.
  if (state_.settings().discoveryShown() == shown) return;
  state_.settings().discoveryShown.set(std::move(shown));
}

}  // namespace Orvane
