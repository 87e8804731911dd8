/*
 * Sets up and tears down a session and looks after its history, its queue of waiting messages and
 * its checkpoints. The coroutines here first hop to executor_ and then touch the members; the
 * plain helpers ending in Now do no hop and must be called on that executor. User text arrives
 * directly or through the queue, and both ways end in addUserMessageNow, which resolves references
 * and appends to the history. Queueing works only between beginTurn and endTurn, and endTurn drops
 * what is still waiting.
 */
#include <AgentKit/session/AgentSession.hpp>

#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/queue/QueueEdit.hpp>

#include <EngineKit/ChatEngine.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;

namespace {

SkillRegistry::Configuration sessionSkillConfiguration(const AgentSessionConfiguration& c) {
  return {.orvaneSkillsURL = userSkillsFolder(),
          .projectRoot = c.root.url(),
          .homeURL = AgentSessionConfiguration::currentHome(),
          .enabledSources = c.skillSources,
          .disabledSkillNames = c.disabledSkillNames,
          .bundledSkillsURL = SkillRegistry::Configuration::defaultBundledSkillsURL()};
}

FileTools sessionFileTools(const AgentSessionConfiguration& c) {
  FileTools tools(c.root, FileTools::Limits{}, c.protectSecrets);
  tools.recognitionLanguages = c.recognitionLanguages;
  tools.given = c.given;
  return tools;
}

// Gives the turn number to go on from: a history of user, assistant, user yields 2, so the next
// user message becomes turn 3.
std::int64_t sessionUserMessageCount(const std::vector<ChatMessage>& history) {
  return std::count_if(history.begin(), history.end(), [](const ChatMessage& m) { return m.role == ChatRole::user; });
}

}  // namespace

// Members are initialised in the order the class declares them, so configuration_ must stay
// declared before the tools, classifier, instructions, git and skills members that read it. The
// parameters have been moved from by then, which is why the initialisers use the member.
AgentSession::AgentSession(Configuration configuration, std::shared_ptr<const EngineKit::ChatEngine> engine,
                           std::shared_ptr<CheckpointStore> checkpoints, std::vector<ChatMessage> history,
                           std::vector<AgentTodoItem> todos, std::optional<std::int64_t> sharedCheckpoint,
                           EventSink onEvent, Approver approver)
    : configuration_(std::move(configuration)),
      engine_(std::move(engine)),
      checkpoints_(std::move(checkpoints)),
      onEvent_(std::move(onEvent)),
      approver_(std::move(approver)),
      tools_(sessionFileTools(configuration_)),
      classifier_(configuration_.root, configuration_.home),
      instructions_(configuration_.root),
      git_(configuration_.root),
      skills_(sessionSkillConfiguration(configuration_)),
      history_(std::move(history)),
      todos_(std::move(todos)),
      sharedCheckpoint_(sharedCheckpoint) {
  loadedInstructions_ = instructions_.load();
  counters_.turnNumber = sessionUserMessageCount(history_);
}

AgentSession::~AgentSession() {
  // Release the chain of children one by one, so a deep chain cannot
  // overflow the stack through nested destructors.
  std::shared_ptr<AgentSession> child = std::move(activeChild_);
  // A child that someone else still holds ends the loop; it keeps its own chain. Otherwise the
  // grandchild is taken out first, so the child's destructor finds nothing left to release.
  while (child && child.use_count() == 1) {
    std::shared_ptr<AgentSession> next = std::move(child->activeChild_);
    child.reset();
    child = std::move(next);
  }
}

void AgentSession::emit(const AgentEvent& event) const {
  // The sink may be empty, and calling an empty std::function throws. It runs inside the session's
  // current step, so a slow sink holds the session up.
  if (onEvent_) onEvent_(event);
}

conc::Task<std::vector<ChatMessage>> AgentSession::history() {
  co_await conc::hopTo(executor_);
  co_return history_;
}

conc::Task<std::vector<AgentTodoItem>> AgentSession::todos() {
  co_await conc::hopTo(executor_);
  co_return todos_;
}

conc::Task<std::optional<ProjectInstructions::Loaded>> AgentSession::loadedInstructions() {
  co_await conc::hopTo(executor_);
  co_return loadedInstructions_;
}

// The answer can be outdated once the caller has it. To start a turn, rely on the result of
// beginTurn instead.
conc::Task<bool> AgentSession::isRunning() {
  co_await conc::hopTo(executor_);
  co_return isRunning_;
}

conc::Task<std::vector<std::string>> AgentSession::queued() {
  co_await conc::hopTo(executor_);
  co_return queued_;
}

conc::Task<AgentSession::Counters> AgentSession::counters() {
  co_await conc::hopTo(executor_);
  co_return counters_;
}

void AgentSession::appendMessage(ChatMessage message) {
  // Copied here and moved only afterwards; the other way round would store an emptied message.
  history_.push_back(message);
  emit(AgentEvents::Message{std::move(message)});
}

// Every message raises the turn number, also when several are taken from the queue at once.
// lastTurnReferences is replaced, while forceLoadedSkills grows over the session and a skill
// loaded again overwrites its entry.
void AgentSession::addUserMessageNow(const std::string& text) {
  counters_.turnNumber += 1;
  const GivenFiles* given = configuration_.given ? &*configuration_.given : nullptr;
  ReferenceResolver::Resolved resolved = ReferenceResolver::resolve(text, &configuration_.root, skills_, given);
  for (const auto& [name, instructions] : resolved.loadedSkills) counters_.forceLoadedSkills[name] = instructions;
  counters_.lastTurnReferences = std::move(resolved);
  appendMessage(ChatMessage(ChatRole::user, text));
}

conc::Task<void> AgentSession::addUserMessage(std::string text) {
  co_await conc::hopTo(executor_);
  addUserMessageNow(text);
}

conc::Task<bool> AgentSession::enqueue(std::string text) {
  co_await conc::hopTo(executor_);
  std::string message(OrvaneCore::TextUnits::trimmed(text));
  // With maxQueued at 10, the eleventh waiting message is refused.
  if (!isRunning_ || message.empty() || queued_.size() >= maxQueued) co_return false;
  queued_.push_back(std::move(message));
  co_return true;
}

// From here takeQueuedNow takes nothing until finishQueueEdit or the end of the turn lifts the
// hold.
conc::Task<bool> AgentSession::holdQueue() {
  co_await conc::hopTo(executor_);
  if (isRunning_) counters_.queueHeld = true;
  co_return isRunning_;
}

conc::Task<bool> AgentSession::finishQueueEdit(std::optional<std::string> shown, std::int64_t position,
                                               std::optional<std::string> replacement) {
  co_await conc::hopTo(executor_);
  counters_.queueHeld = false;
  if (!shown) co_return true;
  std::int64_t index = -1;
  // The position is tried first because the same text may wait twice: in a, b, a with position 2
  // the last one is meant. If the queue has shifted, the first equal text is used instead.
  if (position >= 0 && position < static_cast<std::int64_t>(queued_.size()) && queued_[position] == *shown) {
    index = position;
  } else if (auto it = std::find(queued_.begin(), queued_.end(), *shown); it != queued_.end()) {
    index = it - queued_.begin();
  }
  if (index < 0) co_return false;
  // A blank or absent replacement trims to nothing, which removes the message.
  queued_ = QueueEdit::replacing(index, replacement.value_or(""), std::move(queued_));
  co_return true;
}

// Needs the exact stored text, which enqueue has trimmed, and removes only its first occurrence.
conc::Task<bool> AgentSession::removeQueued(std::string text) {
  co_await conc::hopTo(executor_);
  auto it = std::find(queued_.begin(), queued_.end(), text);
  if (it == queued_.end()) co_return false;
  queued_.erase(it);
  co_return true;
}

conc::Task<bool> AgentSession::takeQueued() {
  co_await conc::hopTo(executor_);
  co_return takeQueuedNow();
}

bool AgentSession::takeQueuedNow() {
  if (queued_.empty() || counters_.queueHeld) return false;
  std::vector<std::string> taken = std::exchange(queued_, {});
  emit(AgentEvents::Dequeued{taken});
  // addUserMessageNow overwrites lastTurnReferences each time, so they are collected here;
  // otherwise only the last message's references would remain.
  ReferenceResolver::Resolved merged = counters_.lastTurnReferences;
  for (const auto& message : taken) {
    addUserMessageNow(message);
    merged.merge(counters_.lastTurnReferences);
  }
  counters_.lastTurnReferences = std::move(merged);
  return true;
}

// Cancels a running command and passes the stop on to the child, but leaves isRunning_ and the
// queue alone; endTurnNow resets those.
conc::Task<void> AgentSession::stop() {
  co_await conc::hopTo(executor_);
  if (commandTask_) commandTask_->cancel();
  if (activeChild_) {
    // The child stops when its own executor is free; nobody waits for it.
    std::shared_ptr<AgentSession> child = activeChild_;
    // The child is a parameter, not a capture: the coroutine keeps its parameters, while the
    // lambda object is gone after this statement.
    conc::spawn(conc::globalExecutor(),
                [](std::shared_ptr<AgentSession> c) -> conc::Task<void> { co_await c->stop(); }(std::move(child)));
  }
}

// Begins a new checkpoint even if the turn has one; ensureTurnCheckpoint then returns the new one.
conc::Task<std::optional<std::int64_t>> AgentSession::makeCheckpoint(std::string label) {
  co_await conc::hopTo(executor_);
  if (!checkpoints_) co_return std::nullopt;
  std::int64_t seq = checkpoints_->begin(label);
  counters_.turnCheckpoint = seq;
  checkpoints_->prune();
  emit(AgentEvents::Checkpoint{seq});
  co_return seq;
}

std::optional<std::int64_t> AgentSession::ensureTurnCheckpoint() {
  if (!checkpoints_) return std::nullopt;
  if (counters_.turnCheckpoint) return counters_.turnCheckpoint;
  if (sharedCheckpoint_) return sharedCheckpoint_;
  std::int64_t seq = 0;
  try {
    seq = checkpoints_->begin("Before turn " + std::to_string(counters_.turnNumber));
  } catch (const std::exception& error) {
    // The turn's checkpoint stays absent, so the next change tries again.
    throw ToolCallError(std::string("Could not save a checkpoint before changing files (") + error.what() +
                        "); nothing was changed.");
  }
  counters_.turnCheckpoint = seq;
  // The checkpoint already exists, so a failed clean-up of old ones must not block the change.
  try {
    checkpoints_->prune();
  } catch (const std::exception&) {}
  emit(AgentEvents::Checkpoint{seq});
  return seq;
}

conc::Task<void> AgentSession::truncateHistory(std::int64_t count) {
  co_await conc::hopTo(executor_);
  if (isRunning_ || count < 0 || count >= static_cast<std::int64_t>(history_.size())) co_return;
  history_.resize(static_cast<std::size_t>(count));
  // Cutting 5 messages to 3 lowers a count of 5 to 3, so it never exceeds the history.
  counters_.countedMessages = std::min(counters_.countedMessages, count);
  counters_.turnCheckpoint.reset();
}

void AgentSession::beginTurnNow() {
  isRunning_ = true;
  // An approval of all edits lasts for one turn only.
  approveAllEdits_ = false;
  reasoningSteps_ = 0;
  toolSteps_ = 0;
}

void AgentSession::endTurnNow() {
  isRunning_ = false;
  commandTask_.reset();
  queued_.clear();
  counters_.queueHeld = false;
}

// Nothing suspends between the test and the set, so of two simultaneous starts just one gets true.
conc::Task<bool> AgentSession::beginTurn() {
  co_await conc::hopTo(executor_);
  if (isRunning_) co_return false;
  beginTurnNow();
  co_return true;
}

conc::Task<void> AgentSession::endTurn() {
  co_await conc::hopTo(executor_);
  endTurnNow();
}

}  // namespace AgentKit
