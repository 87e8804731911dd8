// The controller's construction, its queries, the saving of the stored
// session record and the plan state it keeps in that record.
#include <Orvane/agent/AgentController.hpp>

#include <chrono>
#include <exception>

#include <AgentKit/plans/PlanMode.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

using AgentKit::AgentToolName;

// Creation takes two steps because the consumer needs a weak pointer, which exists only once a
// shared pointer owns the controller. The constructor is private, hence the plain new. The
// unbounded buffer keeps events that arrive faster than they are handled.
std::shared_ptr<AgentController> AgentController::make(OrvaneCore::UUID threadID, ChatKit::StoredAgentSession session,
                                                       AgentKit::ProjectRoot root,
                                                       std::shared_ptr<ChatKit::ChatStore> store,
                                                       const std::filesystem::path& folder, conc::Executor& main,
                                                       conc::Clock& clock) {
  std::shared_ptr<AgentController> controller(
      new AgentController(threadID, std::move(session), std::move(root), std::move(store), folder, main, clock));
  auto [stream, sink] = ItemStream::make(conc::Buffering::unbounded());
  controller->sink_ = sink;
  controller->consumer_ = conc::spawn(main, consume(controller, std::move(stream)));
  return controller;
}

// Members are initialised in the order the class declares them, so root must stay declared before
// checkpointStore. The code says this->root because the parameter of that name has been moved from
// by then.
AgentController::AgentController(OrvaneCore::UUID threadID, ChatKit::StoredAgentSession stored,
                                 AgentKit::ProjectRoot root, std::shared_ptr<ChatKit::ChatStore> store,
                                 const std::filesystem::path& folder, conc::Executor& main, conc::Clock& clock)
    : threadID(threadID),
      root(std::move(root)),
      store(std::move(store)),
      checkpointStore(std::make_shared<AgentKit::CheckpointStore>(folder, this->root, checkpointRetention)),
      given(folder / "given"),
      planHistory(folder),
      session(registrar_, "session", std::move(stored)),
      main_(main),
      clock_(clock) {
  planVersions.set(planHistory.load());
  todos.set(AgentKit::AgentTodoItem::decodeList(session().todo));
  planMode.set(AgentKit::PlanStates::fromStored(session().planState) != AgentKit::PlanState::off);
  std::optional<AgentKit::ShellMode> storedShell;
  if (session().shellMode) storedShell = OrvaneCore::fromRawValue<AgentKit::ShellMode>(*session().shellMode);
  // Without a readable stored shell mode, the permission mode decides: "modelDecides" gives
  // autoReview, and any other value gives ask.
  shellMode.set(storedShell.value_or(session().permissionMode == "modelDecides" ? AgentKit::ShellMode::autoReview
                                                                                : AgentKit::ShellMode::ask));
  instructions.set(AgentKit::ProjectInstructions(this->root).load());
  projectHooks.set(AgentKit::ProjectHooks::load(this->root));
  // The observers capture a plain this, which works because the observed members belong to the
  // controller and end with it.
  queuedMessages.onWrite([this](const std::vector<std::string>& old) { queueDidChange(old); });
  approveScope.onWrite([this](const std::optional<ApproveScope>&) { scopeWasSet(); });
}

AgentController::~AgentController() {
  // The consumer holds the controller weakly; without this it would wait for
  // the next item of a session that may outlive the controller.
  if (consumer_) consumer_->cancel();
  if (publishTask_) publishTask_->cancel();
}

void AgentController::queueDidChange(const std::vector<std::string>& old) {
  const auto& now = queuedMessages();
  if (now == old) return;
  // Cleared before the callback, so an owner that is told of an empty queue already sees the flag
  // as false.
  if (now.empty()) queuedKeptFromLastRun.set(false);
  if (onQueueChanged) onQueueChanged(now);
}

// Any kind of entry counts, since in worktrees and submodules .git is a plain file. Links are not
// followed, so even a dangling one counts.
bool AgentController::isGitRepository() const {
  std::error_code error;
  return std::filesystem::symlink_status(std::filesystem::path(root.path()) / ".git", error).type() !=
         std::filesystem::file_type::not_found;
}

// A command that still waits for the user's approval has not started, so
// there is nothing to stop yet.
bool AgentController::isRunningCommand() const {
  const auto& waiting = pending();
  for (const auto& [id, call] : calls()) {
    // Only an approval without an origin is matched by call ID; one that has an origin excludes no
    // call here.
    if (waiting && !waiting->origin && waiting->callID == id) continue;
    if (!call.outcome && call.invocation && call.invocation->toolName() == AgentToolName::runCommand) return true;
  }
  return false;
}

// Counts only calls without an outcome. Two unfinished built-in calls and one lent tool give a
// list of two and an external count of 1.
std::optional<std::string> AgentController::activityLine() const {
  if (!isRunning()) return std::nullopt;
  std::vector<AgentKit::ToolInvocation> running;
  std::int64_t external = 0;
  for (const auto& [id, call] : calls()) {
    if (call.outcome) continue;
    if (call.invocation) running.push_back(*call.invocation);
    if (call.externalName) ++external;
  }
  return AgentKit::AgentSession::parallelLabel(running, external);
}

std::optional<AgentKit::ProjectHooks::Loaded> AgentController::reloadProjectHooks() {
  auto loaded = AgentKit::ProjectHooks::load(root);
  projectHooks.set(loaded);
  return loaded;
}

// The turn is awaited first because it still puts its end on the stream the consumer reads. Both
// handles are copied, so replacing a member during the wait does no harm. While the stream is
// unfinished, the second wait goes on even after the turn has ended.
conc::Task<void> AgentController::waitUntilIdle() {
  if (turnTask_) {
    auto task = *turnTask_;
    co_await task;
  }
  if (consumer_) {
    auto task = *consumer_;
    co_await task;
  }
}

// The order matters: ended_ and the cancellation come first, so work resumed by the two answers
// already finds the controller ended. The stream is finished last.
void AgentController::shutDown() {
  ended_ = true;
  if (turnTask_) turnTask_->cancel();
  answerApproval(AgentKit::ApprovalAnswer::skip);
  answerQuestion(std::nullopt);
  if (sink_) sink_->finish();
}

void AgentController::interrupt() {
  // Cancelled before the answers are given, so a turn that resumes on the skip is already marked
  // as cancelled.
  if (turnTask_) turnTask_->cancel();
  answerApproval(AgentKit::ApprovalAnswer::skip);
  answerQuestion(std::nullopt);
}

// Saving the stored session: each save waits for the one before it and then
// writes the record as it is at that moment, so an older copy can never land
// after a newer one. A failed save is left for the next one to mend.
conc::TaskHandle<void> AgentController::saveSession() {
  auto handle = conc::spawn(main_, saveWhenDue(weak_from_this(), lastSave_));
  lastSave_ = handle;
  return handle;
}

conc::Task<void> AgentController::saveWhenDue(std::weak_ptr<AgentController> weak,
                                              std::optional<conc::TaskHandle<void>> previous) {
  if (previous) {
    try {
      // Only the end of the earlier save matters here; its error must not stop this one.
      co_await *previous;
    } catch (...) {}
  }
  // Locked only after the wait, so a queued save does not keep the controller alive; if it is
  // gone, nothing is written. The record and the store are copied and self is released before the
  // write for the same reason.
  auto self = weak.lock();
  if (!self) co_return;
  ChatKit::StoredAgentSession record = self->session();
  auto store = self->store;
  self.reset();
  try {
    auto task = onChatStore(store, [record](ChatKit::ChatStore& s) { s.updateSession(record); });
    co_await task;
  } catch (...) {}
}

// Expects planMode and planReady to be set already. An unchanged state returns early and costs no
// save.
void AgentController::persistPlanState() {
  const auto state = AgentKit::PlanStates::storedValue(AgentKit::PlanStates::make(planMode(), planReady()));
  if (session().planState == state) return;
  auto record = session();
  record.planState = state;
  session.set(std::move(record));
  saveSession();
}

// Records only a ready plan that does not come from a restored version, so restoring an old plan
// does not add it again as the agent's. The list is reloaded only when record returns a version.
void AgentController::recordAgentPlanVersion() {
  if (!planReady() || restoredPlanFrom() || !planText()) return;
  const auto version =
      planHistory.record(*planText(), AgentKit::PlanVersion::Author::agent, std::chrono::system_clock::now());
  if (version) planVersions.set(planHistory.load());
}

}  // namespace Orvane
