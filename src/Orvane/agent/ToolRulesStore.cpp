// The user's tool rules (global, and per custom agent by its name in lower
// case) kept in the settings, the Undo of an always-allow answer, and the
// shell commands a project remembers as approved.
#include <algorithm>
#include <cctype>

#include <AgentKit/session/AgentSession.hpp>
#include <ChatKit/store/ChatStore.hpp>

#include <textcoding/AsciiText.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

using AgentKit::ToolRules;

namespace {

// Changes the project's stored settings and reloads the thread and project
// lists; a failing update is ignored, the reload shows the project as stored.
conc::Task<void> changeProjectSettings(std::shared_ptr<AppState> self, ChatTurnControl& chat,
                                       ChatKit::StoredProject project,
                                       std::function<void(ChatKit::ProjectSettings&)> change) {
  if (const auto& store = self->store()) {
    const UUID id = project.id;
    auto update = onChatStore(store, [id, change](ChatKit::ChatStore& s) {
      s.updateProjectSettings(id, change);
      return true;
    });
    try {
      co_await std::move(update);
    } catch (...) {}
  }
  co_await chat.reloadThreads();
  if (const auto& store = self->store()) {
    auto reading = onChatStore(store, [](ChatKit::ChatStore& s) { return s.projects(); });
    try {
      auto projects = co_await std::move(reading);
      self->chats.projects.set(std::move(projects));
    } catch (...) {}
  }
}

}  // namespace

ToolRules AgentFlow::toolRules(const std::optional<std::string>& agent) const {
  if (!agent) return ToolRules::fromStrings(state_.settings().agentToolRules());
  const auto& all = state_.settings().agentPersonaToolRules();
  const auto found = all.find(textcoding::asciiLowercased(*agent));
  return found == all.end() ? ToolRules{} : ToolRules::fromStrings(found->second);
}

void AgentFlow::setToolRules(const ToolRules& rules, const std::optional<std::string>& agent) {
  if (!agent) {
    state_.settings().agentToolRules.set(rules.strings());
    return;
  }
  auto all = state_.settings().agentPersonaToolRules();
  if (rules.empty()) {
    all.erase(textcoding::asciiLowercased(*agent));
  } else {
    all[textcoding::asciiLowercased(*agent)] = rules.strings();
  }
  state_.settings().agentPersonaToolRules.set(std::move(all));
}

std::function<void()> AgentFlow::undoAlwaysAllow(ToolRules before, std::optional<std::string> agent, std::string tool,
                                                 std::weak_ptr<AgentController> controller) {
  std::weak_ptr<AppState> weakSelf = state_.weak_from_this();
  // The flow lives as long as the state the lambda locks first.
  return [weakSelf, flow = this, before = std::move(before), agent = std::move(agent), tool = std::move(tool),
          controller] {
    auto self = weakSelf.lock();
    if (self) flow->setToolRules(before, agent);
    auto owner = controller.lock();
    if (!owner || !owner->agent() || !self) return;
    conc::spawn(self->mainExecutor(),
                [](AgentController::SessionPointer session, std::string name) -> conc::Task<void> {
                  co_await session->disallowTool(std::move(name));
                }(owner->agent(), tool));
  };
}

conc::Task<void> AgentFlow::rememberApprovedCommand(std::string command, ChatKit::StoredProject project) {
  auto change = [command](ChatKit::ProjectSettings& s) {
    if (std::find(s.approvedCommands.begin(), s.approvedCommands.end(), command) == s.approvedCommands.end())
      s.approvedCommands.push_back(command);
  };
  auto work = changeProjectSettings(state_.shared_from_this(), chatFlow(), std::move(project), change);
  co_await std::move(work);
}

conc::Task<void> AgentFlow::forgetApprovedCommands(ChatKit::StoredProject project) {
  auto change = [](ChatKit::ProjectSettings& s) { s.approvedCommands.clear(); };
  auto work = changeProjectSettings(state_.shared_from_this(), chatFlow(), std::move(project), change);
  co_await std::move(work);
}

}  // namespace Orvane
