// The generation task of one chat turn: it makes sure a thread exists,
// completes the settings, gathers the context, builds the session, follows
// the turn's updates to their end and then refreshes what the chat shows.
#include <chrono>
#include <exception>
#include <stdexcept>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/turn/ChatOverflow.hpp>
#include <ChatKit/turn/ChatRetry.hpp>
#include <ChatKit/turn/ChatSession.hpp>
#include <EngineKit/EngineClientError.hpp>
#include <EngineKit/EngineManager.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/chat/Cancellation.hpp>
#include <Orvane/chat/StoreCalls.hpp>
#include <Orvane/chat/TurnProgress.hpp>

namespace Orvane {

namespace {

constexpr std::chrono::seconds flushInterval{10};

conc::Task<void> recordTurnTimings(std::shared_ptr<EngineKit::EngineManager> engine, OrvaneCore::OrvaneModelID id,
                                   EngineKit::EngineTimings timings) {
  if (engine) co_await engine->recordTimings(timings, std::move(id));
}

conc::Task<void> unloadDocumentModel(std::shared_ptr<EngineKit::EngineManager> engine, OrvaneCore::OrvaneModelID id) {
  try {
    co_await engine->unload(std::move(id));
  } catch (const std::exception&) {}
}

}  // namespace

conc::Task<void> AppState::runChatTurn(TurnStart start) {
  const auto self = shared_from_this();
  if (start.stopping) {
    // The stopped turn's task ends before this one touches anything.
    try {
      co_await start.stopping->task;
    } catch (...) {}
  }
  TurnProgress p;
  p.model = start.model;
  p.refusalNote = start.refusalNote;
  const auto store = services_.store;
  std::shared_ptr<ChatKit::ChatSession> session;
  std::exception_ptr failure;
  try {
    if (!store) throw std::runtime_error("The chat store is not available.");
    std::optional<UUID> active = activeThreadID();
    if (!active) {
      const std::string modelID = start.model.request.modelID.rawValue();
      const auto prompt = defaultSystemPrompt();
      auto create = [modelID, prompt](ChatKit::ChatStore& s) {
        return s.createThread(false, modelID, prompt, std::string(ChatKit::ChatThread::defaultTitle));
      };
      const auto thread = co_await onChatStore(store, std::move(create));
      auto presetting = applyPreset(std::nullopt, thread);
      co_await std::move(presetting);
      setActiveThreadID(thread.id);
      active = thread.id;
    }
    p.thread = *active;

    ChatKit::GenerationSettings settings = start.settings;
    if (chatCalls.completeSettings) {
      auto completing = chatCalls.completeSettings(settings, start.notes, p.thread);
      settings = co_await std::move(completing);
    }
    DocumentRetrieval documents;
    if (chatCalls.documentRetrieval) {
      auto retrieving = chatCalls.documentRetrieval(p.thread);
      documents = co_await std::move(retrieving);
    }
    p.documentModel = documents.model;
    std::optional<std::string> systemAddition;
    if (chatCalls.recallMemories) {
      if (const auto query = co_await flows().memory.recallQuery(p.thread, start.userText)) {
        auto recalling = chatCalls.recallMemories(*query, p.thread, start.model);
        p.recalled = co_await std::move(recalling);
        if (p.recalled) systemAddition = ChatKit::MemoryRecall::render(p.recalled->items);
      }
    }
    const auto client = flows().loading.chatEngine(start.model, isThreadPrivate(p.thread, true));

    ChatKit::ChatSession::Options options;
    options.onTimings = [engine = services_.engine, id = start.model.request.modelID](EngineKit::EngineTimings t) {
      return recordTurnTimings(engine, id, t);
    };
    options.flushInterval = flushInterval;
    options.retryDelays = ChatKit::ChatRetry::delays();
    options.summarisesOnOverflow = true;
    options.summarisesAhead = true;
    options.retrieval = documents.context;
    options.systemAddition = systemAddition;
    options.clock = &services_.clock;
    if (chatCalls.webSearch) options.webSearch = chatCalls.webSearch(start.model);
    session = std::make_shared<ChatKit::ChatSession>(p.thread, start.model, *store, client, std::move(options));

    if (!(co_await conc::isCancelled())) {
      turn.liveTokensPerSecond.set(std::nullopt);
      turn.generatingThreadID.set(p.thread);
      auto stream = start.makeStream(*session, settings);
      while (auto update = co_await stream.next()) {
        // A stopped turn drops what still arrives.
        if (co_await conc::isCancelled()) continue;
        co_await applyTurnUpdate(*update, p);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    if (chatCalls.startTitleTask && session) chatCalls.startTitleTask(session);
    if (p.finishedSeen && chatCalls.memoryAvailable && chatCalls.memoryAvailable(p.thread, start.model) &&
        services_.hooks.scheduleMemoryExtraction) {
      services_.hooks.scheduleMemoryExtraction(p.thread, MemoryFlow::memoryIdleDelay, true);
    }
  } else {
    session.reset();
    if (!isCancellation(failure) && !(co_await conc::isCancelled())) {
      p.outcome = TurnOutcome::failed;
      bool overflow = false;
      try {
        std::rethrow_exception(failure);
      } catch (const EngineKit::EngineClientError& e) {
        overflow = e.isContextOverflow();
      } catch (...) {}
      if (overflow) {
        agents.agentNotice.set(ChatKit::ChatOverflow::tooLongNotice(start.model.request.contextLength));
      } else {
        status.status.set(StatusItem::error(userFacingError(failure)));
      }
    }
  }
  if (p.documentModel && services_.engine) {
    conc::spawn(services_.mainExecutor, unloadDocumentModel(services_.engine, p.documentModel->request.modelID));
  }

  // A newer turn refreshes for itself.
  if (!turn.generationTurnID || *turn.generationTurnID == start.turnID) {
    if (const auto active = activeThreadID()) {
      auto stored = co_await readStoredMessages(store, *active);
      if (stored && activeThreadID() == active) chats.messages.set(std::move(*stored));
    }
    co_await reloadThreads();
    if (const auto chat = loadedChatModel(); chat && services_.engine) {
      try {
        auto reading = services_.engine->metrics(chat->request.modelID);
        models.metrics.set(co_await std::move(reading));
      } catch (const std::exception&) {}
    }
  }
  finishTurn(start.turnID, p.outcome);
}

void AppState::finishTurn(const UUID& turnID, TurnOutcome outcome) {
  std::optional<UUID> thread;
  if (turn.generationTurnID == turnID) {
    thread = turn.generatingThreadID();
    clearTurnState();
  }
  if (tasks.stoppingTurn && tasks.stoppingTurn->id == turnID) tasks.stoppingTurn.reset();
  if (outcome != TurnOutcome::finished || !thread) return;
  services_.mainExecutor.post([weak = weak_from_this(), id = *thread] {
    const auto self = weak.lock();
    if (self && self->chatCalls.continueChatQueue) self->chatCalls.continueChatQueue(id);
  });
}

void AppState::clearTurnState() {
  if (tasks.generationTask()) tasks.generationTask.set(std::nullopt);
  turn.generationTurnID.reset();
  turn.generatingThreadID.set(std::nullopt);
  turn.chatRetryNote.set(std::nullopt);
  turn.streamingMessageID.set(std::nullopt);
  turn.streamingText.set({});
  turn.streamingReasoning.set({});
  turn.promptProgress.set(std::nullopt);
}

void AppState::reportChatTurn(const EngineKit::LoadedModel& model, const UUID& thread, const ChatKit::TurnStats& stats,
                              const std::vector<ChatKit::StoredAttachment>& attachments) {
  if (isThreadPrivate(thread, true) || !chatCalls.reportChatTurn) return;
  chatCalls.reportChatTurn(model, thread, stats, attachments);
}

}  // namespace Orvane
