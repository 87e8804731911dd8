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

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/state/Cancellation.hpp>
#include <Orvane/state/StoreCalls.hpp>
#include <Orvane/chat/TurnProgress.hpp>

namespace Orvane {

namespace {

// Handed to each turn's session through its options, next to the retry delays.
constexpr std::chrono::seconds flushInterval{10};

// The session's onTimings option returns this task for each timings report. The engine pointer,
// the id and the timings are taken by value, so the coroutine owns them after the callback has
// returned. Without an engine manager the report is dropped.
conc::Task<void> recordTurnTimings(std::shared_ptr<EngineKit::EngineManager> engine, OrvaneCore::OrvaneModelID id,
                                   EngineKit::EngineTimings timings) {
  if (engine) co_await engine->recordTimings(timings, std::move(id));
}

// Spawned at the end of a turn whose document search loaded a model, so the turn does not wait for
// the unload. Nobody awaits the result, so a standard exception ends here.
conc::Task<void> unloadDocumentModel(std::shared_ptr<EngineKit::EngineManager> engine, OrvaneCore::OrvaneModelID id) {
  try {
    co_await engine->unload(std::move(id));
  } catch (const std::exception&) {}
}

}  // namespace

// Prepares, streams and then cleans up. An exception from the first two phases is only stored in
// failure: a coroutine cannot co_await inside a catch handler, and the cleanup has to await the
// store and the engine after success, failure and cancellation alike.
conc::Task<void> ChatFlow::runChatTurn(TurnStart start) {
  // Keeps the app state alive across every suspension below, since state_ is only a reference.
  const auto self = state_.shared_from_this();
  if (start.stopping) {
    // The stopped turn's task ends before this one touches anything.
    try {
      // Only the end of the old task matters here. Whatever it throws belongs to the stopped turn
      // and must not fail this one.
      co_await start.stopping->task;
    } catch (...) {}
  }
  TurnProgress p;
  p.model = start.model;
  p.refusalNote = start.refusalNote;
  const auto store = state_.services().store;
  std::shared_ptr<ChatKit::ChatSession> session;
  std::exception_ptr failure;
  try {
    if (!store) throw std::runtime_error("The chat store is not available.");
    std::optional<UUID> active = state_.activeThreadID();
    if (!active) {
      const std::string modelID = start.model.request.modelID.rawValue();
      const auto prompt = defaultSystemPrompt();
      auto create = [modelID, prompt](ChatKit::ChatStore& s) {
        return s.createThread(false, modelID, prompt, std::string(ChatKit::ChatThread::defaultTitle));
      };
      const auto thread = co_await onChatStore(store, std::move(create));
      // The preset is applied before the thread is made active. If creating the thread or applying
      // the preset throws, setActiveThreadID is not reached.
      auto presetting = applyPreset(std::nullopt, thread);
      co_await std::move(presetting);
      state_.setActiveThreadID(thread.id);
      active = thread.id;
    }
    // From here on the turn works on p.thread. The active thread can change during any of the
    // awaits below, and the reply must still go to the thread it was asked in.
    p.thread = *active;

    auto completing = completeTurnSettings(start.settings, start.notes, p.thread);
    const ChatKit::GenerationSettings settings = co_await std::move(completing);
    auto retrieving = prepareDocumentSearch(p.thread);
    const DocumentRetrieval documents = co_await std::move(retrieving);
    // Set only when the document search loaded the embedding model itself. This turn then has to
    // unload it, while a model that was already loaded leaves this empty and stays loaded.
    p.documentModel = documents.model;
    std::optional<std::string> systemAddition;
    // Recall has two ways to yield nothing: no query for this text, or no recalled memories for
    // the query. Either way systemAddition stays empty and the session gets no addition.
    if (const auto query = co_await memory_.recallQuery(p.thread, start.userText)) {
      auto recalling = memory_.recallMemories(*query, p.thread, start.model);
      p.recalled = co_await std::move(recalling);
      if (p.recalled) systemAddition = ChatKit::MemoryRecall::render(p.recalled->items);
    }
    const auto client = loading_.chatEngine(start.model, isThreadPrivate(p.thread, true));

    ChatKit::ChatSession::Options options;
    options.onTimings = [engine = state_.services().engine, id = start.model.request.modelID](
                            EngineKit::EngineTimings t) { return recordTurnTimings(engine, id, t); };
    options.flushInterval = flushInterval;
    options.retryDelays = ChatKit::ChatRetry::delays();
    options.summarisesOnOverflow = true;
    options.summarisesAhead = true;
    options.retrieval = documents.context;
    options.systemAddition = systemAddition;
    options.clock = &state_.services().clock;
    options.webSearch = chatWebSearch(start.model);
    session = std::make_shared<ChatKit::ChatSession>(p.thread, start.model, *store, client, std::move(options));

    // The preparation above can outlast a stop. In that case no stream is made and
    // generatingThreadID is not set, so finishTurn finds no thread and does not continue the
    // queue.
    if (!(co_await conc::isCancelled())) {
      state_.turn.liveTokensPerSecond.set(std::nullopt);
      state_.turn.generatingThreadID.set(p.thread);
      auto stream = start.makeStream(*session, settings);
      // A stop skips updates but does not leave the loop, so the stream is read to its end before
      // the stored messages are read again below.
      while (auto update = co_await stream.next()) {
        // A stopped turn drops what still arrives.
        if (co_await conc::isCancelled()) continue;
        co_await applyTurnUpdate(*update, p);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // The title step starts once this turn is no longer the running reply:
  // a title on the chat model is not asked for while a reply runs.
  std::shared_ptr<const ChatKit::ChatSession> titled;
  if (!failure) {
    titled = session;
    // A stopped turn can also arrive here without an exception, so a missing failure is not
    // enough. Extraction is scheduled only when the finish was seen, which a dropped update cannot
    // bring about.
    if (p.finishedSeen && memory_.memoryAvailable(p.thread, start.model)) {
      memory_.scheduleMemoryExtraction(p.thread, MemoryFlow::memoryIdleDelay, true);
    }
  } else {
    session.reset();
    // Both checks are needed: the exception may itself be a cancellation, or the stop may have
    // surfaced as some other error. In either case no error is shown and the outcome is not set to
    // failed.
    if (!isCancellation(failure) && !(co_await conc::isCancelled())) {
      p.outcome = TurnOutcome::failed;
      bool overflow = false;
      try {
        // Rethrowing gives access to the type behind the exception_ptr. Only an EngineClientError
        // can report an overflow; anything else leaves the flag false and is shown as a status
        // error.
        std::rethrow_exception(failure);
      } catch (const EngineKit::EngineClientError& e) {
        overflow = e.isContextOverflow();
      } catch (...) {}
      if (overflow) {
        state_.agents.agentNotice.set(ChatKit::ChatOverflow::tooLongNotice(start.model.request.contextLength));
      } else {
        state_.status.status.set(StatusItem::error(userFacingError(failure)));
      }
    }
  }
  if (p.documentModel && state_.services().engine) {
    conc::spawn(state_.services().mainExecutor,
                unloadDocumentModel(state_.services().engine, p.documentModel->request.modelID));
  }

  // A newer turn refreshes for itself.
  if (!state_.turn.generationTurnID || *state_.turn.generationTurnID == start.turnID) {
    // Reads the active thread rather than p.thread, since the user may have moved on. The id is
    // compared again after the read: if thread A was active at the start and B is chosen
    // meanwhile, A's messages are dropped instead of replacing B's.
    if (const auto active = state_.activeThreadID()) {
      auto stored = co_await readStoredMessages(store, *active);
      if (stored && state_.activeThreadID() == active) state_.chats.messages.set(std::move(*stored));
    }
    co_await reloadThreads();
    if (const auto chat = state_.loadedChatModel(); chat && state_.services().engine) {
      try {
        auto reading = state_.services().engine->metrics(chat->request.modelID);
        state_.models.metrics.set(co_await std::move(reading));
      } catch (const std::exception&) {}
    }
  }
  finishTurn(start.turnID, p.outcome);
  if (titled) startTitleTask(std::move(titled));
}

// Ends a turn's hold on the shared state by matching ids. A turn that a newer one has replaced
// clears nothing, leaves thread empty and so does not continue the queue either.
void ChatFlow::finishTurn(const UUID& turnID, TurnOutcome outcome) {
  std::optional<UUID> thread;
  if (state_.turn.generationTurnID == turnID) {
    thread = state_.turn.generatingThreadID();
    clearTurnState();
  }
  // Matched separately, because a stopped turn may no longer be the one in generationTurnID.
  if (state_.tasks.stoppingTurn && state_.tasks.stoppingTurn->id == turnID) state_.tasks.stoppingTurn.reset();
  if (outcome != TurnOutcome::finished || !thread) return;
  // The queue is continued in a later step of the main executor, not inside the ending turn. The
  // raw this is used only after the weak pointer locks, because the flow is reached only while its
  // state lives.
  state_.services().mainExecutor.post([weak = state_.weak_from_this(), this, id = *thread] {
    if (const auto self = weak.lock()) continueChatQueue(id);
  });
}

// Wipes the state without asking whose it is, so finishTurn compares the turn id first.
// liveTokensPerSecond is not touched here; runChatTurn resets it before its next stream.
void ChatFlow::clearTurnState() {
  if (state_.tasks.generationTask()) state_.tasks.generationTask.set(std::nullopt);
  state_.turn.generationTurnID.reset();
  state_.turn.generatingThreadID.set(std::nullopt);
  state_.turn.chatRetryNote.set(std::nullopt);
  state_.turn.streamingMessageID.set(std::nullopt);
  state_.turn.streamingText.set({});
  state_.turn.streamingReasoning.set({});
  state_.turn.promptProgress.set(std::nullopt);
}

void ChatFlow::reportChatTurn(const EngineKit::LoadedModel& model, const UUID& thread, const ChatKit::TurnStats& stats,
                              const std::vector<ChatKit::StoredAttachment>& attachments) {
  // A private thread returns before telemetry_ is called, so nothing of its turn is reported
  // through this method.
  if (isThreadPrivate(thread, true)) return;
  telemetry_.reportChatTurnUsage(model, thread, stats, attachments);
}

}  // namespace Orvane
