// The coding agent of one chat thread: it builds and keeps the agent session,
// runs its turns, turns every session event into the observed state that the
// agent views draw, asks the user for approvals and answers, and stores the
// conversation in the chat. Lives on the main executor; the session (its own
// serial executor) and the chat store are only reached by awaiting them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/SubAgentModel.hpp>
#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <AgentKit/git/GitInfo.hpp>
#include <AgentKit/hooks/ProjectHooks.hpp>
#include <AgentKit/plans/PlanHistory.hpp>
#include <AgentKit/project/GivenFiles.hpp>
#include <AgentKit/project/ProjectInstructions.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/project/QueueFiles.hpp>
#include <AgentKit/session/AgentEvent.hpp>
#include <AgentKit/session/PendingAction.hpp>
#include <AgentKit/session/TurnEnd.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/shell/ShellMode.hpp>
#include <AgentKit/tools/AgentTodoItem.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>
#include <ChatKit/records/RunSummary.hpp>
#include <ChatKit/records/StoredAgentSession.hpp>
#include <ChatKit/records/StoredCheckpoint.hpp>
#include <ChatKit/records/StoredMessage.hpp>
#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/EngineDescriptor.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <conc/AsyncStream.hpp>
#include <conc/Clock.hpp>
#include <conc/Continuation.hpp>
#include <conc/Executor.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/agent/AgentRunSettings.hpp>
#include <Orvane/state/Observed.hpp>

namespace AgentKit {
class AgentSession;
class DelegationGate;
class ExternalToolProvider;
}  // namespace AgentKit
namespace ChatKit {
class ChatStore;
}
namespace EngineKit {
struct LoadedModel;
}

namespace Orvane {

struct SubSessionState {
  std::string task;
  std::optional<std::string> summary;  // none while the sub-agent works
  bool operator==(const SubSessionState&) const = default;
};

// The live state of one tool call of a turn.
struct AgentCallState {
  std::optional<AgentKit::ToolInvocation> invocation;  // none for a lent tool or an unreadable call
  std::optional<std::string> externalName;             // the lent tool's name
  std::optional<AgentKit::ToolOutcome> outcome;        // none while the call runs
  std::string output;
  std::map<std::int64_t, SubSessionState> subSessions;  // by the sub-session's index
  // The lent tool's own title when its provider gives one other than its name.
  std::optional<std::string> externalTitle;
  bool operator==(const AgentCallState&) const = default;
};

struct AgentQuestion {
  OrvaneCore::UUID id;
  std::string question;
  std::vector<std::string> choices;
  bool allowsOther = false;
  bool operator==(const AgentQuestion&) const = default;
};

class AgentController : public std::enable_shared_from_this<AgentController> {
 public:
  struct TurnCounts {
    std::int64_t toolCalls = 0;
    std::int64_t approvals = 0;
    std::int64_t denials = 0;
    std::int64_t rewinds = 0;
    bool operator==(const TurnCounts&) const = default;
  };
  // What is approved without asking for the rest of the session.
  enum class ApproveScope { edits, everything };
  struct Progress {
    enum class Kind { event, approvalNeeded, started, finished };
    Kind kind = Kind::started;
    std::optional<AgentKit::AgentEvent> event;      // event
    std::optional<AgentKit::PendingAction> action;  // approvalNeeded
  };
  using SessionPointer = std::shared_ptr<AgentKit::AgentSession>;
  // What a turn does with its session: send a message, or go on.
  using Work = std::function<conc::Task<void>(SessionPointer)>;

  static constexpr std::int64_t maxShellActivity = 100;
  static constexpr std::size_t maxCallOutputCharacters = 20'000;
  static constexpr AgentKit::CheckpointStore::Retention checkpointRetention{50, 524'288'000};

  // Builds the controller of one thread and starts its event consumer on
  // `main`. Throws the file system's error when the checkpoint store (in
  // `folder`, beside the given files and the plan history) cannot be made.
  static std::shared_ptr<AgentController> make(OrvaneCore::UUID threadID, ChatKit::StoredAgentSession session,
                                               AgentKit::ProjectRoot root, std::shared_ptr<ChatKit::ChatStore> store,
                                               const std::filesystem::path& folder, conc::Executor& main,
                                               conc::Clock& clock = conc::systemClock());
  ~AgentController();
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  // Identity and collaborators, fixed at construction.
  const OrvaneCore::UUID threadID;
  const AgentKit::ProjectRoot root;
  const std::shared_ptr<ChatKit::ChatStore> store;
  const std::shared_ptr<AgentKit::CheckpointStore> checkpointStore;
  const AgentKit::GivenFiles given;
  const AgentKit::PlanHistory planHistory;

  ObservationRegistrar& registrar() { return registrar_; }

 private:
  ObservationRegistrar registrar_;

 public:
  Observed<ChatKit::StoredAgentSession> session;
  Observed<std::vector<AgentKit::PlanVersion>> planVersions{registrar_, "planVersions"};
  Observed<std::optional<std::int64_t>> restoredPlanFrom{registrar_, "restoredPlanFrom"};
  Observed<std::optional<std::string>> modelPlanText{registrar_, "modelPlanText"};
  Observed<bool> isRunning{registrar_, "isRunning", false};
  Observed<std::string> streamingText{registrar_, "streamingText"};
  Observed<std::string> streamingReasoning{registrar_, "streamingReasoning"};
  Observed<std::optional<EngineKit::PromptProgress>> promptProgress{registrar_, "promptProgress"};
  Observed<std::vector<AgentKit::AgentTodoItem>> todos{registrar_, "todos"};
  Observed<std::vector<AgentKit::ShellActivityEntry>> shellActivity{registrar_, "shellActivity"};
  Observed<AgentKit::ShellMode> shellMode{registrar_, "shellMode", AgentKit::ShellMode::ask};
  Observed<std::optional<AgentKit::ProjectInstructions::Loaded>> instructions{registrar_, "instructions"};
  Observed<std::optional<AgentKit::ProjectHooks::Loaded>> projectHooks{registrar_, "projectHooks"};
  Observed<std::optional<AgentKit::GitInfo::Summary>> gitSummary{registrar_, "gitSummary"};
  Observed<std::map<std::string, AgentCallState>> calls{registrar_, "calls"};
  Observed<std::vector<std::string>> projectFiles{registrar_, "projectFiles"};
  Observed<std::vector<AgentKit::ChangedFile>> changedFiles{registrar_, "changedFiles"};
  Observed<std::optional<AgentKit::PendingAction>> pending{registrar_, "pending"};
  Observed<std::optional<AgentQuestion>> pendingQuestion{registrar_, "pendingQuestion"};
  Observed<std::optional<AgentKit::TurnEnd>> lastEnd{registrar_, "lastEnd"};
  Observed<std::optional<ChatKit::RunSummary>> lastRunSummary{registrar_, "lastRunSummary"};
  Observed<std::optional<OrvaneCore::Date>> turnStartedAt{registrar_, "turnStartedAt"};
  Observed<std::optional<std::int64_t>> promptTokens{registrar_, "promptTokens"};
  Observed<std::optional<double>> liveTokensPerSecond{registrar_, "liveTokensPerSecond"};
  Observed<bool> planMode{registrar_, "planMode", false};
  Observed<std::optional<std::string>> planText{registrar_, "planText"};
  Observed<std::optional<AgentKit::AgentPersona>> persona{registrar_, "persona"};
  Observed<std::optional<AgentKit::CommandToolLimit>> commandTools{registrar_, "commandTools"};
  Observed<bool> planReady{registrar_, "planReady", false};
  // Its observer clears queuedKeptFromLastRun when the list empties and
  // reports every real change through onQueueChanged.
  Observed<std::vector<std::string>> queuedMessages{registrar_, "queuedMessages"};
  Observed<bool> queuedKeptFromLastRun{registrar_, "queuedKeptFromLastRun", false};
  Observed<std::optional<std::int64_t>> editingQueued{registrar_, "editingQueued"};
  Observed<std::optional<std::string>> retryNote{registrar_, "retryNote"};
  // Every write of a scope answers a waiting approval that it covers.
  Observed<std::optional<ApproveScope>> approveScope{registrar_, "approveScope"};
  Observed<std::vector<ChatKit::StoredCheckpoint>> checkpoints{registrar_, "checkpoints"};
  Observed<std::map<std::int64_t, std::string>> checkpointContents{registrar_, "checkpointContents"};
  Observed<std::optional<OrvaneCore::OrvaneModelID>> runningModelID{registrar_, "runningModelID"};
  Observed<std::optional<std::string>> errorMessage{registrar_, "errorMessage"};
  Observed<std::vector<std::string>> undoWarnings{registrar_, "undoWarnings"};

  // Callbacks, set by the owner after construction; all run on the main
  // executor. An empty one does nothing.
  std::function<void(const std::vector<std::string>&)> onQueueChanged;
  std::function<void(const std::string&)> onSendLeftover;
  std::function<conc::Task<void>(OrvaneCore::UUID)> onStored;
  std::function<std::shared_ptr<AgentKit::ExternalToolProvider>(const AgentKit::ProjectRoot&)> externalTools;
  std::function<conc::Task<std::shared_ptr<AgentKit::ExternalToolProvider>>(AgentKit::ProjectRoot,
                                                                            std::optional<AgentKit::AgentPersona>)>
      childExternalTools;
  std::function<void(const TurnCounts&)> onTurnFinished;
  std::function<void(const AgentKit::PendingAction&)> onApprovalNeeded;
  std::function<void(const AgentQuestion&)> onQuestionAsked;
  std::function<conc::Task<void>(EngineKit::EngineTimings, OrvaneCore::OrvaneModelID)> onTimings;
  std::function<void(const Progress&)> onProgress;
  std::function<conc::Task<AgentKit::SubAgentModelChoice>(std::string, std::string, OrvaneCore::OrvaneModelID)>
      subAgentModel;
  // The application-wide gate of delegated runs, handed to every new session.
  std::shared_ptr<AgentKit::DelegationGate> delegationGate;

  // Queries.
  bool isGitRepository() const;
  bool isRunningCommand() const;
  std::optional<std::string> activityLine() const;
  std::optional<AgentKit::ProjectHooks::Loaded> reloadProjectHooks();
  // Waits for the running turn task and then for the event consumer (which
  // ends once the event stream is finished).
  conc::Task<void> waitUntilIdle();
  const std::optional<conc::TaskHandle<void>>& turnTask() const { return turnTask_; }
  const std::optional<conc::TaskHandle<void>>& consumer() const { return consumer_; }

  // Turns. runTurn returns at once; every turn ends with exactly one `done`
  // on the event stream, also when no session could be made.
  void runTurn(const EngineKit::LoadedModel& model, AgentRunSettings settings, Work work);
  static Work sending(std::string text);
  static Work continuing();
  // The live session when the settings are equal, else a new one whose
  // history is read back from the store; throws the store's error.
  conc::Task<SessionPointer> startTurn(AgentRunSettings settings);
  // The approver handed to every new session: it holds the controller
  // weakly and answers skip once the controller is gone.
  std::function<conc::Task<AgentKit::ApprovalAnswer>(AgentKit::PendingAction)> approver();
  // Stops the command the session (or its sub-agent) runs; the turn goes on.
  void stopCommand();
  // Ends the controller's work for good: cancels the turn, answers what waits
  // and finishes the event stream, so the consumer ends.
  void shutDown();
  // Stops the running turn without ending the controller: cancels the turn,
  // answers a waiting approval with skip and a waiting question with nothing.
  void interrupt();

  // Approvals and questions.
  conc::Task<AgentKit::ApprovalAnswer> requestApproval(AgentKit::PendingAction action);
  void answerApproval(AgentKit::ApprovalAnswer answer);
  conc::Task<std::optional<std::string>> ask(std::string question, std::vector<std::string> choices, bool allowsOther);
  void answerQuestion(std::optional<std::string> answer);

  // Events.
  conc::Task<void> handleAgentEvent(AgentKit::AgentEvent event);
  void publishStreamedText();
  void resetStreaming();
  static std::chrono::milliseconds publishInterval(std::size_t receivedBytes);

  // The stored transcript. Never throw: a store failure shows in errorMessage.
  conc::Task<void> recordMessage(EngineKit::ChatMessage message);
  conc::Task<void> recordCompaction(AgentKit::ContextCompactor::Result result);

  // Plans.
  void persistPlanState();
  void recordAgentPlanVersion();
  // Saves `session` as it is when the save runs; saves run one after another.
  conc::TaskHandle<void> saveSession();

  // Checkpoints and project files: the rows and lists are kept up to date by
  // the checkpoint and project-file work that builds on this controller.
  conc::Task<void> recordCheckpoint(std::int64_t seq);
  conc::Task<void> reloadCheckpoints();
  conc::Task<void> refreshChangedFiles();
  conc::Task<void> refreshProjectFiles();
  // Reads the project's git state (2 seconds at most) into gitSummary.
  conc::Task<void> reloadGitSummary();

  // Checkpoints and rewinds. The rewinds do nothing and give nothing while a
  // turn runs; they throw the checkpoint store's or the chat store's error.
  conc::Task<void> createCheckpoint(std::string label);
  conc::Task<std::optional<AgentKit::UnifiedDiff>> changedFileDiff(std::string path);
  std::vector<AgentKit::RewindConflict> rewindConflicts(const std::vector<std::string>& paths) const;
  conc::Task<std::optional<AgentKit::RewindResult>> restoreFiles(std::vector<std::string> paths,
                                                                 bool overwriteConflicts);
  conc::Task<std::optional<AgentKit::RewindResult>> rewindConversation(ChatKit::StoredCheckpoint checkpoint,
                                                                       bool overwriteConflicts);

  // Plan mode and plan versions; nothing changes while a turn runs.
  void setPlanMode(bool on);
  void approvePlan(std::optional<std::string> editedText);
  std::optional<AgentKit::PlanVersion> restorePlanVersion(std::int64_t number);
  conc::Task<void> restorePlanState();

  // The queue of waiting messages. Invalid indexes are ignored.
  static constexpr std::size_t maxQueued = 10;
  bool enqueue(std::string_view text);
  void restoreQueue(const std::vector<std::string>& texts, bool keptFromLastRun);
  void removeQueued(std::int64_t index);
  void beginEditingQueued(std::int64_t index);
  void finishEditingQueued(std::optional<std::string> replacement);
  std::optional<std::string> takeQueuedForSending();
  AgentKit::QueueFiles::Found queuedFiles(std::int64_t index) const;
  std::vector<AgentKit::QueueFiles::Refusal> attachFiles(const std::vector<std::filesystem::path>& urls,
                                                         std::int64_t index);
  void removeFileReference(std::string_view path, std::int64_t index);
  // True while the running session confirmed that it holds its queue for an edit.
  bool editingHeld() const { return editingHeld_; }
  // The last hold or release request sent to the session (each awaits the one before).
  const std::optional<conc::TaskHandle<void>>& holdTask() const { return holdTask_; }

  // Shell mode, the project's file list and the given files.
  static constexpr std::int64_t maxProjectFiles = 500;
  static constexpr std::chrono::seconds givenFileAge{86'400};
  void setShellMode(std::optional<AgentKit::ShellMode> mode, bool restricted);
  conc::Task<std::vector<std::string>> cleanUpGivenFiles();

  // The reader of chat sessions handed to every new agent session. It holds
  // no controller and never throws: every outcome is the text for the model.
  using SessionReader = std::function<conc::Task<std::string>(std::string, std::int64_t, std::int64_t)>;
  static SessionReader sessionReader(OrvaneCore::UUID ownThread, bool isBeginner, bool allowReadOtherSessions,
                                     std::shared_ptr<ChatKit::ChatStore> store);

  // Texts and histories.
  static std::string retryNotice(std::int64_t attempt, AgentKit::TurnRecovery::Failure reason);
  static std::string threadTitle(std::string_view text);
  static std::string gitStatusLine(std::string_view branch, std::int64_t dirtyCount);
  static std::vector<EngineKit::ChatMessage> sessionHistory(const std::vector<ChatKit::StoredMessage>& messages);
  static std::vector<OrvaneCore::UUID> compactedMessageIDs(const std::vector<ChatKit::StoredMessage>& messages,
                                                           std::int64_t storedCount, bool keepsRequest);

 private:
  // What the consumer handles, in the order it was put in: a session event,
  // a place mark (resumed when the consumer reaches it), or neither: the
  // turn task has ended.
  struct Item {
    std::optional<AgentKit::AgentEvent> event;
    std::optional<conc::Resumer<>> reached;
  };
  using ItemStream = conc::AsyncStream<Item>;

  AgentController(OrvaneCore::UUID threadID, ChatKit::StoredAgentSession stored, AgentKit::ProjectRoot root,
                  std::shared_ptr<ChatKit::ChatStore> store, const std::filesystem::path& folder, conc::Executor& main,
                  conc::Clock& clock);

  static conc::Task<void> consume(std::weak_ptr<AgentController> weak, ItemStream stream);
  static conc::Task<void> turn(std::weak_ptr<AgentController> weak, AgentRunSettings settings, Work work,
                               ItemStream::Continuation sink);
  static conc::Task<void> publishLater(std::weak_ptr<AgentController> weak, conc::Duration delay, conc::Clock* clock);
  static conc::Task<void> saveWhenDue(std::weak_ptr<AgentController> weak,
                                      std::optional<conc::TaskHandle<void>> previous);
  conc::Task<void> handleItem(Item item);
  conc::Task<void> endTurn();
  conc::Task<void> stored();
  void queueDidChange(const std::vector<std::string>& old);
  void releaseQueueHold(std::optional<std::string> previous, std::int64_t index,
                        std::optional<std::string> replacement);
  void sendLeftoverIfIdle();
  void chainHoldRequest(std::function<conc::Task<void>()> request);
  static conc::Task<void> holdForEdit(SessionPointer session, std::weak_ptr<AgentController> weak);
  void scopeWasSet();
  bool scopeCovers(const AgentKit::PendingAction& action) const;
  // Waits until the consumer has handled every event the session emitted
  // before this call. False when nothing may be asked any more: the
  // controller was shut down or the asking task was cancelled.
  conc::Task<bool> caughtUp();
  AgentCallState& callEntry(std::map<std::string, AgentCallState>& all, const std::string& id);

  conc::Executor& main_;
  conc::Clock& clock_;

  std::string receivedText_;
  std::string receivedReasoning_;
  std::optional<conc::Instant> lastPublish_;
  std::optional<conc::TaskHandle<void>> publishTask_;
  bool editingHeld_ = false;
  std::uint64_t projectFilesLoads_ = 0;
  bool queueHeldForEdit_ = false;
  TurnCounts turnCounts_;
  std::int64_t pendingRewinds_ = 0;
  std::optional<std::pair<std::string, std::int64_t>> pendingReasoning_;
  bool turnWroteReply_ = false;
  std::optional<OrvaneCore::UUID> turnLastReplyID_;
  SessionPointer agent_;
  std::optional<AgentRunSettings> agentSettings_;
  std::optional<EngineKit::EngineDescriptor> engineName_;
  std::optional<conc::Resumer<AgentKit::ApprovalAnswer>> approval_;
  std::optional<conc::Resumer<std::optional<std::string>>> questionWaiter_;
  std::optional<conc::TaskHandle<void>> turnTask_;
  std::optional<conc::TaskHandle<void>> consumer_;
  std::optional<conc::TaskHandle<void>> lastSave_;
  std::optional<conc::TaskHandle<void>> holdTask_;
  std::optional<ItemStream::Continuation> sink_;
  bool ended_ = false;  // shutDown ran

 public:
  // The counts of the running (or last) turn.
  const TurnCounts& turnCounts() const { return turnCounts_; }
  const SessionPointer& agent() const { return agent_; }
};

}  // namespace Orvane
