// The coding agent's operations over the root state: what the agent views do
// on the shown session (approvals, plans, checkpoints, rewinds, further
// turns), the answers to a project's hooks, showing a project's folder, the
// tool rules and approved commands, what a session's turn end, approval or
// question shows, sending to a session and the agent queue file, and the
// controllers kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/agents/AgentDraft.hpp>
#include <AgentKit/agents/AgentHook.hpp>
#include <AgentKit/agents/AgentModelProfile.hpp>
#include <AgentKit/agents/AgentOptions.hpp>
#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/StarterAgents.hpp>
#include <AgentKit/hooks/ProjectHooks.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <AgentKit/tools/ToolRules.hpp>
#include <ChatKit/records/StoredCheckpoint.hpp>
#include <ChatKit/records/StoredProject.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Task.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentEditing.hpp>
#include <Orvane/agent/AgentRunSettings.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>
#include <Orvane/state/AgentSessionControl.hpp>
#include <Orvane/state/HandedOver.hpp>
#include <Orvane/state/AppStateTypes.hpp>

namespace Orvane {

class AppState;
class ChatTurnControl;
class LibraryFlow;
class LoadRoad;
class MemoryFlow;
class ServerSwitch;

class AgentFlow : public AgentSessionControl {
 public:
  AgentFlow(AppState& state, LoadRoad& loading, LibraryFlow& library, MemoryFlow& memory, ServerSwitch& server)
      : state_(state), loading_(loading), library_(library), memory_(memory), server_(server) {}
  AgentFlow(const AgentFlow&) = delete;
  AgentFlow& operator=(const AgentFlow&) = delete;
  // The chat flow, made after this one, hands itself over once it is made.
  void useChat(ChatTurnControl& chat) { chat_.set(chat); }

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

  // Keeping controllers: the eight idle ones beyond the active, running,
  // waiting and server-driven ones, and the server-driven sessions noted.
  static constexpr std::size_t maxIdleAgents = 8;
  static constexpr std::size_t maxHeadlessSessions = 32;
  void noteAgentUse(const OrvaneCore::UUID& thread);
  void trimIdleAgents();
  bool canDropAgent(const OrvaneCore::UUID& thread) const;
  void replaceAgent(std::shared_ptr<AgentController> controller, const OrvaneCore::UUID& thread);
  void noteHeadlessSession(const OrvaneCore::UUID& thread);
  // The live speed: the active session's while it runs a turn, else the chat
  // turn's while one runs.
  std::optional<double> currentTokensPerSecond() const;

  // What the flows made before this one ask of the sessions (SessionControl.cpp).
  bool activeSessionRunning() const override;
  std::optional<AgentKit::AgentPersona> sessionPersona(const UUID& thread) const override;
  conc::Task<void> stopAllSessions() override;

  // Agent turns: run settings, the model a turn runs with, web-search
  // sources, coding suitability and the context reload (AgentRunSettings.cpp,
  // AgentTurnStart.cpp, WebSearchSources.cpp, CodingModels.cpp, ContextReload.cpp).
  // Everything one turn needs; without a controller the active one stands in.
  AgentRunSettings agentRunSettings(const EngineKit::LoadedModel& model,
                                    std::shared_ptr<AgentController> controller = nullptr,
                                    std::optional<ChatKit::StoredProject> project = std::nullopt);
  AgentKit::AgentModelProfile agentModelProfile(const EngineKit::LoadedModel& model) const;
  std::string externalToolsSignature() const;
  std::vector<AgentKit::AgentHook> projectHooks(AgentController& controller) const;
  // Chooses the turn's model, posts the notices and starts the controller's turn.
  conc::Task<void> runAgentTurn(std::string text, std::shared_ptr<AgentController> controller,
                                std::optional<AgentKit::CustomCommand> command);
  conc::Task<std::string> useCommandModel(std::string name, UUID thread);
  conc::Task<std::optional<std::string>> usePersonaModel(std::optional<AgentKit::AgentPersona> persona);
  std::optional<ChatKit::StoredProject> project(const AgentController& controller) const;
  // The library models a command or persona may name, in library order.
  std::vector<StorageKit::LocalModel> agentModelCandidates() const;
  std::optional<StorageKit::LocalModel> loadedChatLibraryModel() const;
  // Makes a library model the chat model, loading it first; returns when the
  // load has ended. Failures show only on the status line.
  conc::Task<void> useLibraryModel(StorageKit::LocalModel model);
  conc::Task<void> restoreModelBeforeCommand();
  conc::Task<void> ensureAgentContext();
  // The enabled sources that can answer now, in the order to try, with the
  // keys found; none when no source is usable.
  std::optional<UsableWebSearch> usableWebSearchSources() const;
  // Coding suitability.
  bool isCodingCapable(const StorageKit::LocalModel& model) const;
  CodingReadiness codingReadiness() const;
  // For a session of the project, working as the persona.
  CodingReadiness codingReadiness(const std::optional<ChatKit::StoredProject>& project,
                                  const std::optional<AgentKit::AgentPersona>& persona) const;
  std::optional<std::string> codingUnavailableReason() const;
  std::optional<StorageKit::LocalModel> latestCodingModel() const;
  void loadLatestCodingModel();
  std::optional<double> parameterBillions(const StorageKit::LocalModel& model) const;
  std::optional<std::string> smallModelNote(const StorageKit::LocalModel& model) const;
  bool loadedModelIsSmallForCoding() const;
  bool loadedModelUsesTextToolCalls() const;
  std::string modelSubtitle(const StorageKit::LocalModel& model, const std::optional<std::string>& label) const;
  // Reloads the chat model with 32k or 16k of context when it was loaded
  // automatically with less and that runs great here.
  conc::Task<void> reloadContextForAgentIfNeeded();

  // Projects and coding sessions (Projects.cpp, CodingSessions.cpp, OpenAgent.cpp,
  // LentTools.cpp, AgentCallsInstall.cpp).
  // Sets the desktop's folder revealer when none is set.
  void installAgentCalls();

  // Projects.
  std::optional<ChatKit::StoredProject> currentProject() const;
  void addProject();
  conc::Task<std::optional<ChatKit::StoredProject>> addProjectFolder(std::filesystem::path folder);
  conc::Task<void> newWorkspace(std::string name);
  // A project over a new folder of the application's own workspaces; none
  // when the folder or the project could not be made (the status says why).
  conc::Task<std::optional<ChatKit::StoredProject>> makeWorkspaceProject(std::string name);
  void renameProject(const UUID& id, std::string name);
  void removeProject(const ChatKit::StoredProject& project);
  void changeProjectFolder(const ChatKit::StoredProject& project);
  void reopenActiveSession();
  // Cancels the controller's turn, answers what waits (an approval with
  // skip, a question with nothing) and ends its event stream.
  static void shutDownAgent(AgentController& controller);

  // Coding sessions.
  void startCoding();
  conc::Task<void> startSession(ChatKit::StoredProject project, bool isPrivate);
  void continueInNewSession();
  void didEnterCodeMode();

  // Opening a session's controller; never replaces a registered one.
  conc::Task<void> openAgent(UUID thread, UUID project);
  // Builds and wires a controller without registering it; throws the store's
  // or the controller's error.
  conc::Task<std::shared_ptr<AgentController>> makeAgentController(UUID thread, ChatKit::StoredAgentSession session,
                                                                   AgentKit::ProjectRoot root);

  // Tools lent to a session and the hooks they call back through. With an
  // override the persona of a sub-agent counts (fixed), else that of the
  // thread's controller (read at each call).
  struct PersonaOverride {
    std::optional<AgentKit::AgentPersona> persona;
  };
  std::shared_ptr<AgentKit::ExternalToolProvider> agentTools(const AgentKit::ProjectRoot& root, UUID thread,
                                                             std::optional<PersonaOverride> personaOverride);
  // The optional abilities a persona gets from the application: those it
  // lists, less chart and speak.
  static std::set<AgentKit::AgentAbility> lentAbilities(const std::optional<AgentKit::AgentPersona>& persona);
  // Whether the memory tools of a session's thread may be used now.
  bool memoryToolsAvailable(const UUID& thread) const;
  // Gives back a model a sub-agent used: lowers its count (a missing count
  // counts as 1) and, with `unload` once no sub-agent uses it, unloads it
  // unless it is the chat model.
  conc::Task<void> releaseSubAgentModel(OrvaneCore::OrvaneModelID model, bool unload);
  // The release hook of a sub-agent model, holding the state weakly.
  std::function<conc::Task<void>()> subAgentRelease(OrvaneCore::OrvaneModelID model, bool unload);
  static std::vector<OrvaneCore::OrvaneModelID> otherLoadedModelIDs(
      const std::vector<EngineKit::LoadedModel>& loaded, const std::vector<OrvaneCore::OrvaneModelID>& excluding);

  // Sub-agent models (SubAgentModels.cpp).
  // The model a sub-agent asking for `named` works with; never throws.
  conc::Task<AgentKit::SubAgentModelChoice> subAgentModel(std::string named, OrvaneCore::OrvaneModelID sessionModel);

  // Making agents (AgentEditor.cpp). Checks and writes an agent
  // file (in the edited agent's folder, else `defaultFolder`) over `base`;
  // returns its path. Throws AgentEditorError or the file system's error.
  std::filesystem::path saveAgent(const AgentKit::AgentDraft& draft, const AgentKit::CustomAgent* editing,
                                  std::string_view base, const AgentKit::AgentPackage* package,
                                  const std::filesystem::path& defaultFolder);
  conc::Task<AgentContextCost> promptBudget(AgentKit::AgentPersona persona);
  conc::Task<AgentKit::AgentDraft> draftAgent(std::string description);
  std::string uniqueAgentName(const std::string& name) const;
  const std::vector<AgentKit::AgentTemplate>& agentTemplates() const;
  void refreshPersonas(const std::string& name);
  // The own agents folder and the active project's, with the enabled sources.
  AgentKit::CustomAgentLibrary editorAgentLibrary() const;

 private:
  // The chat flow; throws std::logic_error before it was handed over.
  ChatTurnControl& chatFlow() const { return chat_.get(); }

  AppState& state_;
  LoadRoad& loading_;
  LibraryFlow& library_;
  MemoryFlow& memory_;
  ServerSwitch& server_;
  HandedOver<ChatTurnControl> chat_;
};

}  // namespace Orvane
