// One conversation of the coding agent with one model in one project folder.
// A serialised object: every operation hops onto the session's own serial
// executor, so no two of them interleave except where one waits. Events go to
// `onEvent` synchronously from that executor, in the order things happen.
#pragma once

#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/git/GitInfo.hpp>
#include <AgentKit/project/ProjectInstructions.hpp>
#include <AgentKit/project/ReferenceResolver.hpp>
#include <AgentKit/session/AgentEvent.hpp>
#include <AgentKit/session/AgentSessionConfiguration.hpp>
#include <AgentKit/session/ParallelCall.hpp>
#include <AgentKit/session/PendingAction.hpp>
#include <AgentKit/session/SpeedMeter.hpp>
#include <AgentKit/session/TurnEnd.hpp>
#include <AgentKit/shell/CommandClassifier.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>
#include <AgentKit/tools/AgentToolName.hpp>
#include <AgentKit/tools/PermissionPolicy.hpp>

#include <EngineKit/ChatRequest.hpp>
#include <EngineKit/JSONValue.hpp>

#include <conc/Clock.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace EngineKit {
class ChatEngine;
}

namespace AgentKit {

class CheckpointStore;
namespace AgentHooks {
struct Context;
struct Outcome;
}  // namespace AgentHooks

class AgentSession {
 public:
  using Configuration = AgentSessionConfiguration;
  using EventSink = std::function<void(const AgentEvent&)>;
  using Approver = std::function<conc::Task<ApprovalAnswer>(PendingAction)>;
  using SpeedMeter = AgentKit::SpeedMeter;

  static constexpr std::size_t maxQueued = 10;
  static constexpr std::string_view busyText = "The agent is already working on a turn.";

  // The bookkeeping a turn keeps between steps and turns, read as one value.
  struct Counters {
    std::int64_t turnNumber = 0;
    std::optional<std::int64_t> lastPromptTokens;
    std::int64_t countedMessages = 0;
    std::int64_t reservedTokens = 0;
    double tokenScale = 1.0;
    std::optional<std::int64_t> turnCheckpoint;
    bool queueHeld = false;
    std::map<std::string, std::string> forceLoadedSkills;
    ReferenceResolver::Resolved lastTurnReferences;
    bool operator==(const Counters&) const = default;
  };

  // Cannot fail: a project without an instruction file leaves
  // loadedInstructions absent, missing skill folders are skipped.
  AgentSession(Configuration configuration, std::shared_ptr<const EngineKit::ChatEngine> engine,
               std::shared_ptr<CheckpointStore> checkpoints, std::vector<EngineKit::ChatMessage> history,
               std::vector<AgentTodoItem> todos, std::optional<std::int64_t> sharedCheckpoint, EventSink onEvent,
               Approver approver);
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // Constant: readable without entering the session.
  const Configuration& configuration() const { return configuration_; }
  const SkillRegistry& skills() const { return skills_; }
  const std::optional<std::int64_t>& sharedCheckpoint() const { return sharedCheckpoint_; }

  conc::Task<std::vector<EngineKit::ChatMessage>> history();
  conc::Task<std::vector<AgentTodoItem>> todos();
  conc::Task<std::optional<ProjectInstructions::Loaded>> loadedInstructions();
  conc::Task<bool> isRunning();
  conc::Task<std::vector<std::string>> queued();
  conc::Task<Counters> counters();

  // What the session may use, from its configuration alone.
  static constexpr std::string_view subAgentPreamble = Delegation::subAgentPreamble;
  std::set<AgentToolName> withheldTools() const;
  // For the skills listing: a name (trimmed of spaces and tabs) that is
  // neither a built-in tool nor known to an ability is never unavailable.
  bool isToolUnavailable(std::string_view tool) const;
  std::set<std::string> unavailableSkillTools() const;
  bool offersTool(std::string_view tool) const;
  // Why the tool may not run, or nothing when it may: withheld, then the
  // parent's persona, the own persona, the command's limit.
  std::optional<std::string> refusal(std::string_view tool) const;

  // Tokens the definitions take in a prompt: bytes of their compact JSON
  // (with "/" escaped) divided by 4.
  static std::int64_t estimatedToolTokens(const std::vector<EngineKit::JSONValue>& definitions);
  // A call whose trimmed arguments are not empty and not a JSON object.
  static bool hasMalformedArguments(const std::vector<EngineKit::ChatToolCall>& calls);
  static bool allCallsOffered(const std::vector<EngineKit::ChatToolCall>& calls, const std::set<std::string>& names);
  // The last user message that is no recovery nudge.
  static std::optional<std::size_t> lastRequestIndex(const std::vector<EngineKit::ChatMessage>& history);
  // {"error": message}, compact, "/" not escaped; empty when it cannot be written.
  static std::string errorJSON(std::string_view message);
  // Reports the call as refused and gives the text for the model.
  std::string refuse(const std::string& callID, const std::string& tool, const std::string& reason) const;

  conc::Task<std::string> systemPrompt();
  conc::Task<PermissionPolicy> effectivePolicy();
  conc::Task<void> allowTool(std::string tool);
  // Takes the tool off the tools allowed without asking for the rest of the session.
  conc::Task<void> disallowTool(std::string tool);

  // A progress text for several lookups running at once; none below two.
  static std::optional<std::string> parallelLabel(const std::vector<ToolInvocation>& invocations,
                                                  std::int64_t externalCount);

  // Turns: one at a time; a second start is answered at once with
  // engineError and busyText. The owner stops a turn by cancelling the task
  // that awaits it.
  conc::Task<TurnEnd> send(std::string text);
  conc::Task<TurnEnd> resume();

  // Characters one tool result may take in the history: a third of the room
  // the fixed part of the request leaves, at four characters per token,
  // within 800 … maxCharacters (maxCharacters when nothing is reserved or no
  // room is left).
  static std::int64_t toolResultBudget(std::int64_t reservedTokens, double tokenScale, std::int64_t contextLength,
                                       std::int64_t maxCharacters);
  conc::Task<std::int64_t> toolResultBudget();
  // Replaces the history by the compacted form and reports it.
  conc::Task<void> applyCompaction(ContextCompactor::Result result);
  // Takes over a compaction that the owner made and stored itself: the same
  // replacement, not reported. Does nothing while a turn runs or when the
  // result keeps no messages.
  conc::Task<void> adoptCompaction(ContextCompactor::Result result);
  // Compacts and clips long tool results; true when the history changed.
  conc::Task<bool> shrinkContext();
  // A call's arguments in a form that is equal for the same JSON value
  // (members sorted, no spacing); other text trimmed.
  static std::string normalizedArguments(std::string_view arguments);

  // Entries of the owner and the turn loop.
  conc::Task<void> addUserMessage(std::string text);
  conc::Task<bool> enqueue(std::string text);
  conc::Task<bool> holdQueue();
  // Releases the queue in every case; false only when the shown message is
  // no longer queued.
  conc::Task<bool> finishQueueEdit(std::optional<std::string> shown, std::int64_t position,
                                   std::optional<std::string> replacement);
  conc::Task<bool> removeQueued(std::string text);
  conc::Task<bool> takeQueued();
  conc::Task<void> stop();
  // Absent without a checkpoint store; passes the store's error on.
  conc::Task<std::optional<std::int64_t>> makeCheckpoint(std::string label);
  // Keeps the first `count` messages; does nothing while a turn runs, for a
  // count not below the history's size, or for a negative count.
  conc::Task<void> truncateHistory(std::int64_t count);

  // The turn's own bookkeeping at its start and end: false when a turn
  // already runs. The turn loop calls these around every turn.
  conc::Task<bool> beginTurn();
  conc::Task<void> endTurn();

 private:
  // The tools' view of the session; see ToolContext.
  friend class ToolContext;

  struct TurnState;
  struct Reply;
  struct StepOutcome;

  conc::Task<TurnEnd> runTurn();
  conc::Task<TurnEnd> turnLoop();
  conc::Task<void> prepareTurn(TurnState& state);
  conc::Task<StepOutcome> runStep(TurnState& state);
  // Nothing: run the step again.
  conc::Task<std::optional<TurnEnd>> recoverFromFailure(TurnState& state, const StepOutcome& outcome);
  conc::Task<std::optional<TurnEnd>> cutReply(const Reply& reply, TurnState& state);
  conc::Task<std::optional<TurnEnd>> runReplyCalls(TurnState& state, std::vector<EngineKit::ChatToolCall> calls);
  using HeldLookups = std::vector<std::pair<EngineKit::ChatToolCall, ParallelCall>>;
  // Tool dispatch through the tool table: every operation that runs a call
  // adds the time it waited for hooks and the user to `paused`, and never
  // throws.
  conc::Task<std::optional<ParallelCall>> parallelCandidate(const EngineKit::ChatToolCall& call);
  conc::Task<void> runParallelCalls(HeldLookups& pending);
  conc::Task<std::string> runCallWithHooks(EngineKit::ChatToolCall call, conc::Duration& paused);
  conc::Task<AgentHooks::Outcome> runHook(AgentHook hook, AgentHooks::Context context);
  conc::Task<std::string> runToolCall(EngineKit::ChatToolCall call, conc::Duration& paused);
  // The turn's checkpoint, opened by the first change of the turn (or the
  // parent's, for a sub-agent); ToolCallError when it cannot be made.
  std::optional<std::int64_t> ensureTurnCheckpoint();
  void recordToolResult(const EngineKit::ChatToolCall& call, std::string text);
  void answerOpenCalls(const std::string& text);
  std::int64_t toolResultBudgetNow() const;
  void applyCompactionNow(ContextCompactor::Result result);
  void replaceHistoryByCompaction(const ContextCompactor::Result& result);
  conc::Task<bool> shrinkContextNow();
  ContextCompactor compactor() const;
  conc::Clock& clock() const;
  // What is left of the turn's time budget for a search, at most a minute.
  conc::Duration searchTimeNow() const;

  std::string systemPromptNow() const;
  PermissionPolicy effectivePolicyNow() const;
  void addUserMessageNow(const std::string& text);
  bool takeQueuedNow();
  void beginTurnNow();
  void endTurnNow();
  void appendMessage(EngineKit::ChatMessage message);
  void emit(const AgentEvent& event) const;

  conc::SerialExecutor executor_;
  const Configuration configuration_;
  const std::shared_ptr<const EngineKit::ChatEngine> engine_;
  const std::shared_ptr<CheckpointStore> checkpoints_;
  const EventSink onEvent_;
  const Approver approver_;
  FileTools tools_;
  CommandClassifier classifier_;
  ProjectInstructions instructions_;
  GitInfo git_;
  SkillRegistry skills_;

  std::vector<EngineKit::ChatMessage> history_;
  std::vector<AgentTodoItem> todos_;
  std::optional<ProjectInstructions::Loaded> loadedInstructions_;
  bool isRunning_ = false;
  Counters counters_;
  bool approveAllEdits_ = false;
  std::set<std::string> allowedTools_;
  std::optional<conc::TaskHandle<CommandResult>> commandTask_;
  std::vector<std::string> queued_;
  bool callSucceeded_ = false;
  const std::optional<std::int64_t> sharedCheckpoint_;
  std::shared_ptr<AgentSession> activeChild_;
  std::int64_t reasoningSteps_ = 0;
  std::int64_t toolSteps_ = 0;
  // When the running turn's time budget ends (its start, the time it waited
  // for the user and the budget); moved on as the turn waits.
  conc::Instant turnBudgetEnds_{};
};

}  // namespace AgentKit
