// Running one turn: resetting the turn's state, building or reusing the agent
// session, letting the caller's work drive it, and the event consumer that
// applies the session's events in order and closes the turn at its `done`.
#include <Orvane/agent/AgentController.hpp>

#include <chrono>
#include <exception>

#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/shell/CommandRunner.hpp>
#include <AgentKit/shell/CommandSandbox.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <EngineKit/AppleFoundationEngine.hpp>
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/LoadedModel.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

using AgentKit::AgentSession;
using AgentKit::ApprovalAnswer;
using AgentKit::PendingAction;

namespace {

conc::Task<void> sendText(AgentController::SessionPointer session, std::string text) {
  auto turn = session->send(std::move(text));
  (void)co_await turn;
}

conc::Task<void> resumeTurn(AgentController::SessionPointer session) { (void)co_await session->resume(); }

// Hops to the main executor before locking the weak pointer, so the controller is checked and used
// there. A controller that is gone answers with skip, so the session is not left waiting. While
// the question is open, this coroutine keeps the controller alive.
conc::Task<ApprovalAnswer> askUser(std::weak_ptr<AgentController> weak, conc::Executor* main, PendingAction action) {
  co_await conc::hopTo(*main);
  auto self = weak.lock();
  if (!self) co_return ApprovalAnswer::skip;
  auto asking = self->requestApproval(std::move(action));
  co_return co_await asking;
}

conc::Task<AgentKit::SubAgentModelChoice> chooseSubAgentModel(std::weak_ptr<AgentController> weak, conc::Executor* main,
                                                              OrvaneCore::OrvaneModelID modelID, std::string model,
                                                              std::string persona) {
  co_await conc::hopTo(*main);
  auto self = weak.lock();
  // Without a controller or a callback the sub-agent gets the session-model choice, with no
  // further value.
  if (!self || !self->subAgentModel) co_return AgentKit::SubAgentModelChoice::sessionModel(std::nullopt);
  auto callback = self->subAgentModel;
  // The callback was copied, so the controller can be released before the wait; a slow choice does
  // not keep it alive.
  self.reset();
  auto choosing = callback(std::move(model), std::move(persona), std::move(modelID));
  co_return co_await choosing;
}

conc::Task<std::shared_ptr<AgentKit::ExternalToolProvider>> childTools(
    std::function<conc::Task<std::shared_ptr<AgentKit::ExternalToolProvider>>(AgentKit::ProjectRoot,
                                                                              std::optional<AgentKit::AgentPersona>)>
        callback,
    conc::Executor* main, AgentKit::ProjectRoot root, std::optional<AgentKit::AgentPersona> persona) {
  co_await conc::hopTo(*main);
  auto making = callback(std::move(root), std::move(persona));
  co_return co_await making;
}

// Holds its own pointer to the session, so the session lives until the stop completes even if the
// controller replaces or drops it.
conc::Task<void> stopRunningCommand(AgentController::SessionPointer session) {
  auto stopping = session->stop();
  co_await stopping;
}

}  // namespace

// The returned work copies the text at each call instead of moving it out, so calling it again
// would send the same text.
AgentController::Work AgentController::sending(std::string text) {
  return [text = std::move(text)](SessionPointer session) { return sendText(std::move(session), text); };
}

AgentController::Work AgentController::continuing() {
  return [](SessionPointer session) { return resumeTurn(std::move(session)); };
}

// The controller owns the session through agent_, and the session keeps this function. A strong
// pointer here would close an ownership cycle, hence the weak one. The executor is held by plain
// pointer and must outlive the session.
std::function<conc::Task<ApprovalAnswer>(PendingAction)> AgentController::approver() {
  return
      [weak = weak_from_this(), main = &main_](PendingAction action) { return askUser(weak, main, std::move(action)); };
}

// Does nothing before the first session exists. The stop runs as a task of its own and the caller
// does not wait for it.
void AgentController::stopCommand() {
  if (agent_) conc::spawn(main_, stopRunningCommand(agent_));
}

// Clears what the previous turn left behind, then spawns the turn as the last step, so its work
// starts from clean state. Only a weak pointer to the controller and a copy of the sink go into
// the task. Events and the closing mark come back through the item stream, where consume applies
// them.
void AgentController::runTurn(const EngineKit::LoadedModel& model, AgentRunSettings settings, Work work) {
  isRunning.set(true);
  if (onProgress) onProgress(Progress{Progress::Kind::started, {}, {}});
  queueHeldForEdit_ = false;
  queuedKeptFromLastRun.set(false);
  lastEnd.set(std::nullopt);
  lastRunSummary.set(std::nullopt);
  turnStartedAt.set(std::chrono::system_clock::now());
  turnLastReplyID_.reset();
  errorMessage.set(std::nullopt);
  undoWarnings.set({});
  liveTokensPerSecond.set(std::nullopt);
  retryNote.set(std::nullopt);
  planReady.set(false);
  planText.set(std::nullopt);
  modelPlanText.set(std::nullopt);
  restoredPlanFrom.set(std::nullopt);
  // Comes after the plan fields are cleared, so that the cleared state is what gets saved.
  persistPlanState();
  runningModelID.set(model.request.modelID);
  engineName_ = model.engine;
  // Rewinds made since the last turn began are counted with this one, then set to zero so that
  // they are not reported twice.
  turnCounts_ = TurnCounts{0, 0, 0, pendingRewinds_};
  pendingRewinds_ = 0;
  turnTask_ = conc::spawn(main_, turn(weak_from_this(), std::move(settings), std::move(work), *sink_));
}

// The turn holds the controller only while it gets its session; the work runs
// with the session alone, so a controller dropped meanwhile goes away.
conc::Task<void> AgentController::turn(std::weak_ptr<AgentController> weak, AgentRunSettings settings, Work work,
                                       ItemStream::Continuation sink) {
  SessionPointer session;
  if (auto self = weak.lock()) {
    std::exception_ptr failure;
    try {
      auto starting = self->startTurn(std::move(settings));
      session = co_await starting;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) self->errorMessage.set(describeFailure(failure));
  }
  // Empty when the controller is gone or the session could not be started; the work is then
  // skipped, but the turn is still closed below.
  if (session) {
    try {
      auto working = work(session);
      co_await working;
    } catch (...) {
      // A stopped turn ends like any other: the session reports its end.
    }
  }
  // An item with neither field set is the closing mark. It travels in the same stream as the
  // events, so endTurn runs after those already queued. It is sent after a failed start as well;
  // otherwise isRunning would stay true.
  sink.yield(Item{std::nullopt, std::nullopt});
}

// Returns the current session while the settings are equal. Otherwise it builds a new one whose
// history is read back from the store, so a change of settings keeps the conversation. An
// exception leaves here for turn, which shows it as the error message.
conc::Task<AgentController::SessionPointer> AgentController::startTurn(AgentRunSettings settings) {
  if (agent_ && agentSettings_ == settings) co_return agent_;
  const auto self = shared_from_this();
  const auto id = threadID;
  auto read = onChatStore(store, [id](ChatKit::ChatStore& s) { return s.messages(id); });
  const auto stored = co_await read;
  auto history = sessionHistory(stored);

  AgentKit::PermissionPolicy policy(settings.mode, settings.isBeginner, settings.allowList, settings.toolRules);
  // The operating system's on-device model does not exist here: its turns go
  // to the engine client on the endpoint like any other.
  const std::string model =
      settings.appleFoundation ? std::string(EngineKit::AppleFoundationEngine::modelID) : settings.modelID.rawValue();
  AgentKit::AgentSessionConfiguration c(model, root, policy, settings.contextLength, settings.isBeginner,
                                        settings.shellMode);
  std::optional<AgentKit::CommandSandbox> sandbox;
  if (settings.sandbox && AgentKit::CommandSandbox::isAvailable()) {
    sandbox.emplace(root, AgentKit::AgentSessionConfiguration::currentHome(), settings.sandboxBlocksNetwork);
  }
  c.runner = AgentKit::CommandRunner(102'400, settings.environment, {}, std::move(sandbox));
  c.temperature = settings.temperature;
  c.reasoningLevel = settings.reasoningLevel;
  c.safeRules = settings.safeRules;
  c.savedApprovals = settings.savedApprovals;
  c.reviewInstructions = settings.reviewInstructions;
  c.skillSources = settings.skillSources;
  c.disabledSkillNames = settings.disabledSkillNames;
  c.threadID = threadID;
  // The reader keeps these values as they are now; a later change reaches it only when a new
  // session is built.
  c.sessionReader = sessionReader(threadID, settings.isBeginner, settings.allowReadOtherSessions, store);
  c.given = given;
  c.externalTools = externalTools ? externalTools(root) : nullptr;
  if (childExternalTools) {
    c.childExternalTools = [callback = childExternalTools, main = &main_,
                            root = root](std::optional<AgentKit::AgentPersona> persona) {
      return childTools(callback, main, root, std::move(persona));
    };
  }
  c.planMode = settings.planMode;
  c.persona = settings.persona;
  c.subAgents = settings.subAgents;
  c.delegation = settings.delegation;
  c.delegationLimits = settings.delegationLimits;
  c.delegationGate = delegationGate;
  // Beginners, and controllers without the callback, leave this field unset. The lambda holds the
  // controller weakly for the same reason as approver.
  if (!settings.isBeginner && subAgentModel) {
    c.subAgentModel = [weak = weak_from_this(), main = &main_, modelID = settings.modelID](std::string model,
                                                                                           std::string persona) {
      return chooseSubAgentModel(weak, main, modelID, std::move(model), std::move(persona));
    };
  }
  c.commandTools = settings.commandTools;
  c.hooks = settings.hooks;
  c.recognitionLanguages = settings.recognitionLanguages;
  c.toolCallStyle = settings.profile.toolCallStyle;
  c.compactPrompt = settings.profile.compact;
  c.textCallGrammar = settings.profile.grammar;

  auto engine = std::make_shared<EngineKit::EngineClient>(settings.baseURL, true);
  auto created = std::make_shared<AgentSession>(
      std::move(c), std::move(engine), checkpointStore, std::move(history), todos(), std::nullopt,
      [sink = *sink_](const AgentKit::AgentEvent& event) {
        sink.yield(Item{event, std::nullopt});
      },
      approver());
  instructions.set(co_await created->loadedInstructions());
  // Set only once the instructions have loaded. If an earlier step throws, the former session and
  // its settings stay together as a matching pair.
  agent_ = created;
  agentSettings_ = settings;

  const std::string mode(AgentKit::PermissionModes::rawValue(settings.mode));
  // A mode meant only for these turns is not written to the session record; an unchanged mode
  // needs no save.
  if (!settings.modeForTheseTurnsOnly && session().permissionMode != mode) {
    auto record = session();
    record.permissionMode = mode;
    session.set(std::move(record));
    auto save = saveSession();
    co_await save;  // a failed save is ignored: the session runs with the new mode
  }
  co_return created;
}

// Handles each item to its end before asking for the next, which keeps the reported order even
// when handling waits on the store. The controller is locked only after an item arrives, so
// waiting for one does not keep it alive. The loop ends when the stream ends or throws, or when
// the controller is gone.
conc::Task<void> AgentController::consume(std::weak_ptr<AgentController> weak, ItemStream stream) {
  for (;;) {
    std::optional<Item> item;
    try {
      item = co_await stream.next();
    } catch (...) {
      co_return;
    }
    if (!item) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto handling = self->handleItem(std::move(*item));
    co_await handling;
  }
}

conc::Task<void> AgentController::handleItem(Item item) {
  if (item.event) {
    auto handling = handleAgentEvent(std::move(*item.event));
    co_await handling;
  } else if (item.reached) {
    // Whoever waits on this point is resumed only now, when the items queued before it have been
    // handled.
    item.reached->resume();
  } else {
    co_await endTurn();
  }
}

// Completes at once without a listener; otherwise the caller waits until the listener's task is
// done.
conc::Task<void> AgentController::stored() {
  if (!onStored) co_return;
  auto task = onStored(threadID);
  co_await task;
}

// Settles the plan first, then the queued messages, then tells the listeners, and reloads the
// lists last. The turn already counts as not running when the callbacks are called.
conc::Task<void> AgentController::endTurn() {
  isRunning.set(false);
  runningModelID.set(std::nullopt);
  turnStartedAt.set(std::nullopt);
  retryNote.set(std::nullopt);
  const bool planTurn = agentSettings_ && agentSettings_->planMode && planMode();
  // A plan is ready only if the session ran in plan mode, the mode is still on, the turn finished
  // normally and its last assistant message was text without tool calls. In all other cases both
  // plan texts are dropped before the state is saved.
  planReady.set(planTurn && lastEnd() && lastEnd()->kind == AgentKit::TurnEnd::Kind::finished && turnWroteReply_);
  if (!planReady()) {
    planText.set(std::nullopt);
    modelPlanText.set(std::nullopt);
  }
  recordAgentPlanVersion();
  persistPlanState();
  turnWroteReply_ = false;
  editingHeld_ = false;
  // After a stopped or failed turn, or with an error showing, the queue is left as it is and
  // nothing is sent.
  if (lastEnd() && lastEnd()->kind == AgentKit::TurnEnd::Kind::finished && !errorMessage() &&
      !queuedMessages().empty()) {
    if (!editingQueued()) {
      // Queued messages go out as one, parted by an empty line: "a" and "b" become "a\n\nb".
      std::string joined;
      for (const auto& text : queuedMessages()) {
        if (!joined.empty()) joined += "\n\n";
        joined += text;
      }
      // Emptied before the callback, so that code reached from it does not find the same messages
      // still queued.
      queuedMessages.set({});
      if (onSendLeftover) onSendLeftover(joined);
    } else {
      // One of the messages is being edited, so the whole queue is held back and the flag records
      // it; runTurn clears the flag.
      queueHeldForEdit_ = true;
    }
  }
  resetStreaming();
  promptProgress.set(std::nullopt);
  pendingReasoning_.reset();
  if (onTurnFinished) onTurnFinished(turnCounts_);
  if (onProgress) onProgress(Progress{Progress::Kind::finished, {}, {}});
  // Keeps the controller alive across the waits below, which run one after another.
  const auto self = shared_from_this();
  co_await reloadCheckpoints();
  co_await reloadGitSummary();
  co_await refreshProjectFiles();
  co_await stored();
}

}  // namespace Orvane
