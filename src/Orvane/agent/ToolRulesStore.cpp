// The user's tool rules (global, and per custom agent by its name in lower
// case) kept in the settings, the Undo of an always-allow answer, and the
// shell commands a project remembers as approved.
#include <algorithm>
#include <cctype>

#include <AgentKit/session/AgentSession.hpp>
#include <ChatKit/store/ChatStore.hpp>

#include <textcoding/AsciiText.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/StoreCall.hpp>

namespace Orvane {

using AgentKit::ToolRules;

namespace {

// Changes the project's stored settings and reloads the thread and project
// lists; a failing update is ignored, the reload shows the project as stored.
conc::Task<void> changeProjectSettings(std::shared_ptr<AppState> self, ChatKit::StoredProject project,
                                       std::function<void(ChatKit::ProjectSettings&)> change) {
  if (const auto& store = self->store()) {
    const UUID id = project.id;
    auto update = AgentStore::call(store, [id, change](ChatKit::ChatStore& s) {
      s.updateProjectSettings(id, change);
      return true;
    });
    try {
      co_await std::move(update);
    } catch (...) {}
  }
  co_await self->reloadThreads();
  if (const auto& store = self->store()) {
    auto reading = AgentStore::call(store, [](ChatKit::ChatStore& s) { return s.projects(); });
    try {
      auto projects = co_await std::move(reading);
      self->chats.projects.set(std::move(projects));
    } catch (...) {}
  }
}

}  // namespace

ToolRules AppState::toolRules(const std::optional<std::string>& agent) const {
  if (!agent) return ToolRules::fromStrings(settings().agentToolRules());
  const auto& all = settings().agentPersonaToolRules();
  const auto found = all.find(textcoding::asciiLowercased(*agent));
  return found == all.end() ? ToolRules{} : ToolRules::fromStrings(found->second);
}

void AppState::setToolRules(const ToolRules& rules, const std::optional<std::string>& agent) {
  if (!agent) {
    settings().agentToolRules.set(rules.strings());
    return;
  }
  auto all = settings().agentPersonaToolRules();
  if (rules.empty()) {
    all.erase(textcoding::asciiLowercased(*agent));
  } else {
    all[textcoding::asciiLowercased(*agent)] = rules.strings();
  }
  settings().agentPersonaToolRules.set(std::move(all));
}

std::function<void()> AppState::undoAlwaysAllow(ToolRules before, std::optional<std::string> agent, std::string tool,
                                                std::weak_ptr<AgentController> controller) {
  std::weak_ptr<AppState> weakSelf = weak_from_this();
  return [weakSelf, before = std::move(before), agent = std::move(agent), tool = std::move(tool), controller] {
    auto self = weakSelf.lock();
    if (self) self->setToolRules(before, agent);
    auto owner = controller.lock();
    if (!owner || !owner->agent() || !self) return;
    conc::spawn(self->mainExecutor(),
                [](AgentController::SessionPointer session, std::string name) -> conc::Task<void> {
                  co_await session->disallowTool(std::move(name));
                }(owner->agent(), tool));
  };
}

conc::Task<void> AppState::rememberApprovedCommand(std::string command, ChatKit::StoredProject project) {
  auto change = [command](ChatKit::ProjectSettings& s) {
    if (std::find(s.approvedCommands.begin(), s.approvedCommands.end(), command) == s.approvedCommands.end())
      s.approvedCommands.push_back(command);
  };
  auto work = changeProjectSettings(shared_from_this(), std::move(project), change);
  co_await std::move(work);
}

conc::Task<void> AppState::forgetApprovedCommands(ChatKit::StoredProject project) {
  auto change = [](ChatKit::ProjectSettings& s) { s.approvedCommands.clear(); };
  auto work = changeProjectSettings(shared_from_this(), std::move(project), change);
  co_await std::move(work);
}

}  // namespace Orvane
