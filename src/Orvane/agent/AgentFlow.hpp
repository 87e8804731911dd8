// The coding agent's operations over the root state: what the agent views do
// on the shown session (approvals, plans, checkpoints, rewinds, further
// turns), the answers to a project's hooks, showing a project's folder, the
// tool rules and approved commands, what a session's turn end, approval or
// question shows, sending to a session and the agent queue file, and the
// controllers kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/hooks/ProjectHooks.hpp>
#include <AgentKit/tools/ToolRules.hpp>
#include <ChatKit/records/StoredCheckpoint.hpp>
#include <ChatKit/records/StoredProject.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <conc/Task.hpp>

#include <Orvane/agent/AgentController.hpp>

namespace Orvane {

class AppState;

class AgentFlow {
 public:
  explicit AgentFlow(AppState& state) : state_(state) {}
  AgentFlow(const AgentFlow&) = delete;
  AgentFlow& operator=(const AgentFlow&) = delete;

  // The agent views' actions on the shown session. Actions that change the
  // plan, the files or the turn do nothing while the session runs a turn.
  void approveAndAllowCommand(std::string command);
  void alwaysAllowTool(std::string tool, std::shared_ptr<AgentController> controller);
  void approvePlan(std::optional<std::string> editedText);
  void restorePlanVersion(std::int64_t number);
  // Asks for a file through the folder panel and writes the plan history there.
  void savePlan(std::shared_ptr<AgentController> controller);
  void makeCheckpoint();
  // Rewinds the active session in a task; the report is the agent notice.
  void rewind(ChatKit::StoredCheckpoint checkpoint, bool overwritingChanges);
  conc::Task<void> rewind(std::shared_ptr<AgentController> controller, ChatKit::StoredCheckpoint checkpoint,
                          bool overwrite);
  void revertChanges(std::vector<std::string> paths, bool overwrite);
  void continueAgent();
  void retryAgent();
  OrvaneCore::UserFacingError agentErrorForDisplay(std::string engineText) const;

  // The trust of the session's project hooks; none outside power mode.
  AgentKit::ProjectHooks::Trust projectHooksTrust(const AgentController* controller) const;
  // Stores the answer for the hooks file as it is now and returns that set;
  // stores nothing when the file has no hooks, or when its fingerprint is no
  // longer the one the sheet showed (the sheet then shows the returned set).
  std::optional<AgentKit::ProjectHooks::Loaded> answerProjectHooks(bool allow, AgentController& controller,
                                                                   std::string_view shownFingerprint);
  // The settings key of a session's hook answer: its folder's real path.
  static std::string projectHooksKey(const AgentController& controller);

  // Shows the project's folder in the file manager.
  void revealInFinder(const ChatKit::StoredProject& project);

  // Tool rules: per agent (name in any case) or, without a name, global.
  AgentKit::ToolRules toolRules(const std::optional<std::string>& agent) const;
  void setToolRules(const AgentKit::ToolRules& rules, const std::optional<std::string>& agent);
  // The Undo of an always-allow answer: the stored rules back, and the tool
  // taken off the running session of the controller, when it still has one.
  std::function<void()> undoAlwaysAllow(AgentKit::ToolRules before, std::optional<std::string> agent, std::string tool,
                                        std::weak_ptr<AgentController> controller);
  conc::Task<void> rememberApprovedCommand(std::string command, ChatKit::StoredProject project);
  conc::Task<void> forgetApprovedCommands(ChatKit::StoredProject project);

  // A session's turn end (the unseen mark, the notification, the usage
  // event, the model a custom command switched away from), its wait for an
  // approval and its question.
  void agentTurnFinished(const OrvaneCore::UUID& thread, const AgentController::TurnCounts& counts,
                         std::weak_ptr<AgentController> controller);
  void notifyApprovalNeeded(const AgentKit::PendingAction& action, const OrvaneCore::UUID& thread);
  void notifyQuestionAsked(const AgentQuestion& question, const OrvaneCore::UUID& thread);
  void reportAgentTurn(const OrvaneCore::UUID& thread, const AgentController::TurnCounts& counts);

  // Sending a text to a session once the loaded model can code, and the
  // agent queue file of every session's waiting messages.
  void sendToAgent(std::string text, std::shared_ptr<AgentController> controller,
                   std::optional<AgentKit::CustomCommand> command = std::nullopt);
  void storeQueuedMessages(const std::vector<std::string>& texts, const OrvaneCore::UUID& thread);
  void saveAgentQueue();
  // Whether a session's texts may be written: a listed thread that is not private.
  bool savesQueue(const OrvaneCore::UUID& thread) const;

  // Keeping controllers: the eight idle ones beyond the active, running,
  // waiting and server-driven ones, and the server-driven sessions noted.
  static constexpr std::size_t maxIdleAgents = 8;
  static constexpr std::size_t maxHeadlessSessions = 32;
  void noteAgentUse(const OrvaneCore::UUID& thread);
  void trimIdleAgents();
  bool canDropAgent(const OrvaneCore::UUID& thread) const;
  void replaceAgent(std::shared_ptr<AgentController> controller, const OrvaneCore::UUID& thread);
  void noteHeadlessSession(const OrvaneCore::UUID& thread);

 private:
  AppState& state_;
};

}  // namespace Orvane
