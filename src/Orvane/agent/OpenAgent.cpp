// Opening the controller of a coding session, and building every controller
// with its callbacks into the application. The callbacks hold the state
// weakly and answer "nothing" once it is gone. A thread never gets two
// controllers: an opening of a thread that is being opened waits for that
// one and builds nothing. The flows the callbacks reach live as long as the
// state that keeps them.
#include <exception>
#include <filesystem>

#include <AgentKit/agents/DelegationGate.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <EngineKit/EngineManager.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/agent/AwaitQuietly.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

// Steps 1 to 8 of an opening; the caller makes sure that only one runs per thread.
conc::Task<void> openNow(std::shared_ptr<AppState> self, AgentFlow& flow, UUID thread, UUID projectID) {
  const auto store = self->store();
  if (!store) co_return;
  // A failed read and a project that no longer exists both end the opening quietly, with no
  // controller added.
  std::optional<ChatKit::StoredProject> project;
  try {
    auto finding = onChatStore(store, [projectID](ChatKit::ChatStore& s) { return s.project(projectID); });
    project = co_await std::move(finding);
  } catch (const std::exception&) {
    co_return;
  }
  if (!project) co_return;

  std::optional<AgentKit::ProjectRoot> root;
  try {
    root.emplace(std::filesystem::path(project->rootPath));
  } catch (const std::exception&) {
    // The person may have moved to another thread while the project was read, so the notice
    // appears only if this thread is still the active one.
    if (self->activeThreadID() == thread) {
      self->agents.agentNotice.set("The folder for " + project->name +
                                   " is missing. Right-click the project and choose Change Folder\u2026");
    }
    co_return;
  }

  // The catch-all below keeps whatever was thrown, including what does not derive from
  // std::exception, and the code after it hands that to describeFailure.
  std::exception_ptr error;
  std::shared_ptr<AgentController> controller;
  try {
    const std::string rootPath = project->rootPath;
    auto reading = onChatStore(store, [thread](ChatKit::ChatStore& s) { return s.activeSession(thread); });
    auto session = co_await std::move(reading);
    // A stored session is resumed only for the folder it was started in. If the project moved from
    // /a to /b, the session recorded under /a is ended here and a new one begins under /b.
    if (session && session->projectRoot != rootPath) {
      auto ending = onChatStore(store, [ended = *session](ChatKit::ChatStore& s) { s.endSession(ended); });
      co_await std::move(ending);
      session.reset();
    }
    if (!session) {
      // The permission mode in the settings goes only into a new session; a resumed one is not
      // touched by it.
      const std::string mode(OrvaneCore::rawValue(self->settings().agentPermissionMode()));
      auto beginning = onChatStore(
          store, [thread, rootPath, mode](ChatKit::ChatStore& s) { return s.addSession(thread, rootPath, mode); });
      session = co_await std::move(beginning);
    }
    // This test stands after the store calls, which suspend, so it also sees a controller added
    // while they ran. Leaving here skips the use note and the context reload as well.
    if (self->agents.agents().contains(thread)) co_return;
    auto making = flow.makeAgentController(thread, *session, *root);
    controller = co_await std::move(making);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    self->status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(describeFailure(error))));
    co_return;
  }
  // The controller enters the map only when it is fully built. Its making suspends several times,
  // and an earlier entry would let others find one without its callbacks or its queue.
  self->agents.agents.modify([&](AgentsState::Controllers& all) { all[thread] = controller; });
  flow.noteAgentUse(thread);
  // Read afresh, since the active thread can have changed during the waits above.
  if (self->activeThreadID() == thread) {
    auto reloading = flow.reloadContextForAgentIfNeeded();
    co_await std::move(reloading);
  }
}

// The messages are read again only for the active thread, while the thread lists are reloaded for
// any. There is no hop to the main executor first, so the caller has to be on it already.
conc::Task<void> afterStored(std::weak_ptr<AppState> weak, ChatTurnControl* chat, UUID thread) {
  const auto self = weak.lock();
  if (!self) co_return;
  if (self->activeThreadID() == thread) {
    auto reading = readStoredMessages(self->store(), thread);
    if (auto messages = co_await std::move(reading)) self->chats.messages.set(std::move(*messages));
  }
  co_await chat->reloadThreads();
}

conc::Task<void> mergeTimings(std::weak_ptr<AppState> weak, EngineKit::EngineTimings timings,
                              OrvaneCore::OrvaneModelID model) {
  const auto self = weak.lock();
  if (!self || !self->engine()) co_return;
  const auto engine = self->engine();
  try {
    // Timings are recorded for whichever model ran, so those of a sub-agent's model reach the
    // engine too.
    auto recording = engine->recordTimings(std::move(timings), model);
    co_await std::move(recording);
    const auto chat = self->loadedChatModel();
    // Only the loaded chat model's metrics are published. The chat model is looked up after the
    // recording, so a model switched during that wait is compared as it now stands.
    if (!chat || chat->request.modelID.rawValue() != model.rawValue()) co_return;
    auto reading = engine->metrics(model);
    auto metrics = co_await std::move(reading);
    // An equal value is not set again, so nothing that follows the metrics is stirred without a
    // change.
    if (metrics && !(self->models.metrics() == metrics)) self->models.metrics.set(std::move(metrics));
  } catch (const std::exception&) {}
}

conc::Task<std::shared_ptr<AgentKit::ExternalToolProvider>> subAgentTools(
    std::weak_ptr<AppState> weak, AgentFlow* flow, conc::Executor* main, UUID thread, AgentKit::ProjectRoot root,
    std::optional<AgentKit::AgentPersona> persona) {
  co_await conc::hopTo(*main);
  const auto self = weak.lock();
  if (!self) co_return nullptr;
  // The override is always set, even around an empty persona. That sends agentTools down its
  // sub-agent branch, where questions to the user are answered with nothing.
  co_return flow->agentTools(root, thread, AgentFlow::PersonaOverride{std::move(persona)});
}

// With the state gone the answer is the session's model without further detail, so a sub-agent
// still gets a valid choice.
conc::Task<AgentKit::SubAgentModelChoice> subAgentModelWeakly(std::weak_ptr<AppState> weak, AgentFlow* flow,
                                                              std::string named,
                                                              OrvaneCore::OrvaneModelID sessionModel) {
  const auto self = weak.lock();
  if (!self) co_return AgentKit::SubAgentModelChoice::sessionModel(std::nullopt);
  auto choosing = flow->subAgentModel(std::move(named), std::move(sessionModel));
  co_return co_await std::move(choosing);
}

}  // namespace

// Returns when the opening has ended, whether or not it gave a controller. Failures are handled
// inside openNow, so a caller that needs the controller has to look in the agents map afterwards.
conc::Task<void> AgentFlow::openAgent(UUID thread, UUID project) {
  const auto self = state_.shared_from_this();
  if (const auto opening = state_.agents.openingAgents.find(thread); opening != state_.agents.openingAgents.end()) {
    // The iterator is not used after this wait, because the call that started the opening may have
    // erased the entry by then.
    auto waiting = awaitQuietly(opening->second);
    co_await std::move(waiting);
    co_return;
  }
  const auto handle = conc::spawn(state_.mainExecutor(), openNow(self, *this, thread, project));
  // Nothing suspends between the search above and this entry, so a second call on the main
  // executor finds the opening and waits for it.
  state_.agents.openingAgents.emplace(thread, handle);
  auto waiting = awaitQuietly(handle);
  co_await std::move(waiting);
  // The map can have changed during the wait, so the entry is searched again, and it is erased
  // only if it still holds this handle. The entry of a later opening stays.
  if (const auto opening = state_.agents.openingAgents.find(thread);
      opening != state_.agents.openingAgents.end() && opening->second == handle) {
    state_.agents.openingAgents.erase(opening);
  }
}

// Builds the controller, restores its plan, sets the callbacks, gives back the queued messages and
// then loads the project's data. It does not add the result to the agents map; openNow does that.
conc::Task<std::shared_ptr<AgentController>> AgentFlow::makeAgentController(UUID thread,
                                                                            ChatKit::StoredAgentSession session,
                                                                            AgentKit::ProjectRoot root) {
  // Held through the whole coroutine, so the state, and with it this flow, survives each wait.
  const auto self = state_.shared_from_this();
  const auto store = state_.services().store;
  const UUID sessionID = session.id;
  auto locating =
      onChatStore(store, [sessionID, thread](ChatKit::ChatStore& s) { return s.checkpointFolder(sessionID, thread); });
  const std::filesystem::path folder = co_await std::move(locating);
  const auto controller = AgentController::make(thread, std::move(session), std::move(root), store, folder,
                                                state_.mainExecutor(), state_.clock());
  controller->delegationGate = AgentKit::DelegationGate::shared();
  co_await controller->restorePlanState();

  // The state keeps the controller and the controller keeps these callbacks. A strong pointer to
  // either in a callback would close a circle, and neither would be freed.
  const std::weak_ptr<AppState> weak = self;
  const std::weak_ptr<AgentController> weakController = controller;
  conc::Executor* main = &state_.mainExecutor();
  controller->onStored = [weak, chat = &chatFlow()](UUID id) { return afterStored(weak, chat, id); };
  // Runs directly, without a hop, so it must be called on the main executor; the variant for
  // sub-agents below hops there itself.
  controller->externalTools = [weak, this, thread](const AgentKit::ProjectRoot& r) {
    const auto state = weak.lock();
    return state ? agentTools(r, thread, std::nullopt) : nullptr;
  };
  controller->childExternalTools = [weak, this, main, thread](AgentKit::ProjectRoot r,
                                                              std::optional<AgentKit::AgentPersona> persona) {
    return subAgentTools(weak, this, main, thread, std::move(r), std::move(persona));
  };
  controller->onQueueChanged = [weak, this, thread](const std::vector<std::string>& texts) {
    if (const auto state = weak.lock()) storeQueuedMessages(texts, thread);
  };

  // onQueueChanged is already set, so a queue change reported from here on reaches
  // storeQueuedMessages.
  controller->restoreQueue(state_.queues.agentQueue.texts(thread), state_.queues.agentQueueKept.contains(thread));
  // Runs after restoreQueue, when the controller has its waiting messages back, and only if the
  // state marks the saved queues as restored.
  if (state_.queues.agentQueueRestored) co_await controller->cleanUpGivenFiles();

  // Both locks are needed: sendToAgent works on the state and takes shared ownership of the
  // controller.
  controller->onSendLeftover = [weak, this, weakController](const std::string& text) {
    const auto state = weak.lock();
    const auto owner = weakController.lock();
    if (state && owner) sendToAgent(text, owner);
  };
  controller->onTurnFinished = [weak, this, thread, weakController](const AgentController::TurnCounts& counts) {
    if (const auto state = weak.lock()) agentTurnFinished(thread, counts, weakController);
  };
  controller->onApprovalNeeded = [weak, this, thread](const AgentKit::PendingAction& action) {
    if (const auto state = weak.lock()) notifyApprovalNeeded(action, thread);
  };
  controller->onQuestionAsked = [weak, this, thread](const AgentQuestion& question) {
    if (const auto state = weak.lock()) notifyQuestionAsked(question, thread);
  };
  // The second argument is not used; the choice rests on the name asked for and the session's
  // model.
  controller->subAgentModel = [weak, this](std::string named, std::string, OrvaneCore::OrvaneModelID sessionModel) {
    return subAgentModelWeakly(weak, this, std::move(named), std::move(sessionModel));
  };
  controller->onTimings = [weak](EngineKit::EngineTimings timings, OrvaneCore::OrvaneModelID model) {
    return mergeTimings(weak, std::move(timings), std::move(model));
  };

  // Awaited before returning, so openNow publishes a controller with these already loaded. An
  // exception here reaches its catch block, and the thread gets no controller.
  co_await controller->reloadCheckpoints();
  co_await controller->reloadGitSummary();
  co_await controller->refreshProjectFiles();
  co_return controller;
}

}  // namespace Orvane
