// Memory extraction once a chat has gone quiet: one idle task per chat, the
// run on a helper model (falling back once to the chat's model), the tries
// with their growing delays, the single log line that sums up a run, and the
// last-chance run of pending extractions when the application quits.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/memory/MemoryExtractor.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <EngineKit/AppleFoundationEngine.hpp>
#include <conc/AwaitWithin.hpp>
#include <conc/Sleep.hpp>

#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/helpers/HelperModels.hpp>
#include <Orvane/state/AgentSessionControl.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/Cancellation.hpp>

namespace Orvane {

namespace {

// What the attempts of one run found out.
struct ExtractionRun {
  // Gathers one entry per attempt over the whole run, since only the other two fields are cleared
  // between attempts.
  std::vector<std::string> notes;
  // Set only by an attempt that succeeded, so an empty value after the run means that nothing was
  // read.
  std::optional<ChatKit::MemoryExtractor::Outcome> outcome;
  bool busy = false;
};

// The shared pointers are taken by value, so this coroutine's frame keeps both stores alive while
// the extractor works on plain references to them.
conc::Task<ChatKit::MemoryExtractor::Outcome> extractOffMain(std::shared_ptr<ChatKit::ChatStore> store,
                                                             std::shared_ptr<ChatKit::MemoryStore> memories,
                                                             HelperModel helper, UUID thread,
                                                             std::optional<ChatKit::MemoryEmbedder> embedder,
                                                             ChatKit::MemoryScope scope) {
  co_await conc::hopTo(conc::globalExecutor());
  const bool onDevice = helper.requestModel == EngineKit::AppleFoundationEngine::modelID;
  auto extracting = ChatKit::MemoryExtractor::extract(thread, *store, *memories, *helper.client, helper.requestModel,
                                                      std::move(embedder), std::move(scope), onDevice);
  co_return co_await std::move(extracting);
}

// Ends in one of three ways: it returns with an outcome, returns with `busy` set, or throws. The
// caller's ExtractionRun must outlive the attempt, because results are written through the
// pointer.
conc::Task<void> attemptExtraction(std::shared_ptr<AppState> self, const AgentSessionControl& sessions,
                                   HelperModel helper, UUID thread, std::optional<ChatKit::MemoryEmbedder> embedder,
                                   ChatKit::MemoryScope scope, ExtractionRun* run) {
  // A second attempt must not inherit the first one's result; the last attempt decides what
  // extractMemories reports.
  run->outcome.reset();
  run->busy = false;
  if (helper.isChatModel) {
    // The chat's own model is not asked while it is generating or an agent session runs. This
    // returns instead of throwing, and extractMemories later counts it as a failed try.
    if (self->tasks.generationTask() || sessions.activeSessionRunning()) {
      run->notes.push_back(helper.name + " busy");
      run->busy = true;
      co_return;
    }
  }
  // A run cancelled while its helper was loading (the quit flush's limit)
  // asks nothing once the helper is ready.
  if (co_await conc::isCancelled()) throw conc::CancellationError{};
  // Kept in a pointer because C++ allows no co_await inside a catch handler, and the cancellation
  // check further down needs one.
  std::exception_ptr failure;
  try {
    auto extracting =
        extractOffMain(self->store(), self->services().memories, helper, thread, std::move(embedder), std::move(scope));
    run->outcome = co_await std::move(extracting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    run->notes.push_back(helper.name + " ok");
    co_return;
  }
  // A stream cut off by the cancellation ends early and leaves no array:
  // that is the cancellation, not the model's failure.
  if (isCancellation(failure) || co_await conc::isCancelled()) throw conc::CancellationError{};
  std::string reason;
  try {
    std::rethrow_exception(failure);
  } catch (const ChatKit::MemoryExtractor::ParseError&) {
    reason = "no JSON array in the answer";
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  run->notes.push_back(helper.name + " failed (" + reason + ")");
  // Thrown on after the note is taken, so that the helper call sees the failure while the log line
  // still tells its reason.
  std::rethrow_exception(failure);
}

// Holds only a weak pointer while it waits, so a chat's idle wait does not keep the application
// state alive. The flow is touched only after the lock succeeded.
conc::Task<void> idleThenExtract(std::weak_ptr<AppState> weak, MemoryFlow& flow, conc::Clock* clock, UUID thread,
                                 conc::Instant due) {
  if (due > clock->now()) {
    try {
      co_await conc::sleepUntil(due, *clock);
    } catch (const conc::CancellationError&) {
      // Seen below.
    }
  }
  if (co_await conc::isCancelled()) co_return;
  const auto self = weak.lock();
  if (!self) co_return;
  // The entry goes before the extraction starts. Otherwise a retry scheduled from inside this very
  // run would find it and cancel the task it is running in.
  self->tasks.memoryIdleTasks.erase(thread);
  auto extracting = flow.extractMemories(thread);
  co_await std::move(extracting);
}

// Runs the chats one after another and takes a strong reference anew for each, stopping once the
// state is gone.
conc::Task<void> extractEach(std::weak_ptr<AppState> weak, MemoryFlow& flow, std::vector<UUID> threads) {
  // Goes on when cancelled: each run sees the cancellation and ends quietly.
  for (const auto& thread : threads) {
    const auto self = weak.lock();
    if (!self) co_return;
    try {
      auto extracting = flow.extractMemories(thread);
      // One chat's failure must not keep the remaining chats from their turn.
      co_await std::move(extracting);
    } catch (...) {}
  }
}

// The cancel is reached after an interrupted sleep too. By then the flush has stopped waiting for
// the task, so a late cancel no longer changes its result.
conc::Task<void> cancelAfter(conc::Clock* clock, conc::Duration limit, conc::TaskHandle<void> task) {
  try {
    co_await conc::sleepFor(limit, *clock);
  } catch (const conc::CancellationError&) {}
  task.cancel();
}

}  // namespace

// Each further try waits four times as long: 30 s after the first, 120 s after the second, 480 s
// after the third. Values below 1 count as 1, and the upper bound limits the growth.
conc::Duration MemoryFlow::memoryRetryDelay(int tries) {
  const int n = std::clamp(tries, 1, 16);
  std::int64_t seconds = 30;
  for (int i = 1; i < n; ++i) seconds *= 4;
  return std::chrono::seconds(seconds);
}

// Keeps at most one waiting task per chat: a new call replaces the old wait, so the delay starts
// over. Once the quit flush has begun, nothing new is scheduled.
void MemoryFlow::scheduleMemoryExtraction(const UUID& thread, conc::Duration delay, bool resetTries) {
  if (!state_.settings().memoryActive() || !state_.services().memories || state_.memory.quitFlushStarted) return;
  if (resetTries) state_.memory.memoryTries.erase(thread);
  if (const auto pending = state_.tasks.memoryIdleTasks.find(thread); pending != state_.tasks.memoryIdleTasks.end()) {
    pending->second.cancel();
    state_.tasks.memoryIdleTasks.erase(pending);
  }
  // The wait counts from now, not from when the task first runs.
  const conc::Instant due = state_.services().clock.now() + delay;
  state_.tasks.memoryIdleTasks.insert_or_assign(
      thread, conc::spawn(state_.services().mainExecutor,
                          idleThenExtract(state_.weak_from_this(), *this, &state_.services().clock, thread, due)));
}

// Runs at most once at a time per chat; a second call returns at once and leaves the try count
// alone. The state is held by a shared pointer because it is used again after the wait.
conc::Task<void> MemoryFlow::extractMemories(UUID thread) {
  const auto self = state_.shared_from_this();
  const auto memories = state_.services().memories;
  if (!state_.settings().memoryActive() || !memories || state_.memory.memoryExtracting.contains(thread)) co_return;
  std::optional<ChatKit::ChatThread> chat;
  for (const auto* list : {&state_.chats.threads(), &state_.chats.archivedThreads()}) {
    for (const auto& t : *list) {
      if (t.id == thread && !chat) chat = t;
    }
  }
  // A chat found neither among the listed nor the archived ones is skipped, as is a private one.
  if (!chat || chat->isPrivate) co_return;
  // Marks the chat as being extracted. Each way out from here on must erase the mark, or the chat
  // would never be extracted again.
  state_.memory.memoryExtracting.insert(thread);

  auto embedder = memoryEmbedder();
  // Extraction never writes an agent's memories.
  const auto scope = chat->projectID ? ChatKit::MemoryScope::project(*chat->projectID) : ChatKit::MemoryScope::global();
  ExtractionRun run;
  bool hadHelper = false;
  std::exception_ptr failure;
  try {
    AppState* state = &state_;
    const AgentSessionControl* sessions = &agentSessions();
    // The lambda may borrow `run` by reference because the call is awaited in this frame. Embedder
    // and scope are copied for each attempt, so a second attempt still finds them.
    auto running =
        helpers_.withHelperModel(OrvaneCore::ModelJob::helper, std::nullopt,
                                 [state, sessions, thread, embedder, scope, &run](HelperModel helper) {
                                   return attemptExtraction(state->shared_from_this(), *sessions, std::move(helper),
                                                            thread, embedder, scope, &run);
                                 });
    hadHelper = co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation is no try: it leaves the count as it was, schedules no retry and writes no log
  // line.
  if (failure && isCancellation(failure)) {
    state_.memory.memoryExtracting.erase(thread);
    co_return;
  }

  int tryNumber = 1;
  std::string outcomeText;
  std::string status = "done";
  bool failed = false;
  // With memoryMaxTries at 3, the first failure stores 1 and retries in 30 s, the second stores 2
  // and retries in 120 s, and the third erases the count and schedules nothing.
  const auto countTry = [&] {
    const auto known = state_.memory.memoryTries.find(thread);
    const int n = known == state_.memory.memoryTries.end() ? 1 : known->second + 1;
    tryNumber = n;
    if (n >= memoryMaxTries) {
      state_.memory.memoryTries.erase(thread);
      status = "given up until the next reply";
    } else {
      state_.memory.memoryTries[thread] = n;
      const auto delay = memoryRetryDelay(n);
      // Passing true here would erase the count just stored, and the retries would never reach
      // their limit.
      scheduleMemoryExtraction(thread, delay, false);
      status = "retry in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s";
    }
  };
  if (failure) {
    outcomeText = "failed";
    failed = true;
    countTry();
  } else if (!hadHelper) {
    // Without a helper nothing was attempted, so this is logged as information, with no retry and
    // the count cleared.
    outcomeText = "no local helper free";
    state_.memory.memoryTries.erase(thread);
  } else if (run.busy || !run.outcome) {
    outcomeText = "not read";
    failed = true;
    countTry();
  } else {
    const auto& outcome = *run.outcome;
    // The version is raised only when stored memories changed; a run that found just duplicates
    // leaves it alone.
    if (!outcome.added.empty() || !outcome.updated.empty())
      state_.memory.memoryVersion.set(state_.memory.memoryVersion() + 1);
    outcomeText = outcome.skipped ? std::string("nothing new")
                                  : "added=" + std::to_string(outcome.added.size()) +
                                        " updated=" + std::to_string(outcome.updated.size()) +
                                        " duplicates=" + std::to_string(outcome.duplicates);
    state_.memory.memoryTries.erase(thread);
  }

  std::string notes;
  for (const auto& note : run.notes) {
    if (!notes.empty()) notes += ", then ";
    notes += note;
  }
  if (notes.empty()) notes = "none";
  // A second failure might read "memory extraction try 2/3 thread=" with eight characters of the
  // id, then the notes, "failed" and "retry in 120s".
  const std::string line = "memory extraction try " + std::to_string(tryNumber) + "/" + std::to_string(memoryMaxTries) +
                           " thread=" + thread.uuidString().substr(0, 8) + ": " + notes + "; " + outcomeText + "; " +
                           status;
  if (const auto& log = state_.services().log) {
    if (failed) {
      log->error(line);
    } else {
      log->info(line);
    }
  }
  state_.memory.memoryExtracting.erase(thread);
}

// Turns the waiting extractions into immediate ones. The flag is set first so that no run started
// here can schedule another wait.
conc::Task<void> MemoryFlow::flushPendingMemories(conc::Duration limit) {
  const auto self = state_.shared_from_this();
  state_.memory.quitFlushStarted = true;
  std::vector<UUID> pending;
  for (auto& [thread, task] : state_.tasks.memoryIdleTasks) {
    pending.push_back(thread);
    task.cancel();
  }
  state_.tasks.memoryIdleTasks.clear();
  if (pending.empty()) co_return;

  auto extracting =
      conc::spawn(state_.services().mainExecutor, extractEach(state_.weak_from_this(), *this, std::move(pending)));
  // With a limit of 5 s, the extractions are cancelled at 5 s and the flush returns after 7 s at
  // the latest, the grace being 2 s.
  auto limiting = conc::spawn(state_.services().mainExecutor, cancelAfter(&state_.services().clock, limit, extracting));
  // A cancelled extraction whose request never notices the cancellation must
  // not hold up the quit: past the limit and a short grace the flush returns.
  auto waiting = conc::awaitWithin(extracting, limit + memoryFlushGrace, state_.services().clock);
  co_await std::move(waiting);
  // Ends the timer when the extractions finished before the limit.
  limiting.cancel();
}

}  // namespace Orvane
