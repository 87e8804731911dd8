// Compacting the active conversation on request: the older part of the
// thread's engine history is summarised by a helper model into one handoff
// summary, stored as a system message, the stored messages it replaces are
// marked as compacted into it, and a live agent session of the thread
// continues from the summary and the messages kept.
#include <exception>
#include <mutex>

#include <AgentKit/context/ContextCompactor.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <conc/ProducerStream.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/helpers/HelperModels.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

using AgentKit::ContextCompactor;
using EngineKit::ChatRole;

namespace {

constexpr std::string_view guardNotice = "Load a model and open a conversation before compacting.";
constexpr std::string_view startNotice = "Compacting conversation\u2026";
constexpr std::string_view shortNotice = "This conversation is already short enough \u2014 nothing to compact.";
// Put before describeFailure's text, for failures of the helper and of the store alike.
constexpr std::string_view failedPrefix = "Compaction failed: ";

// Passes a helper's stream through and keeps its first failure. The
// compactor writes a summary of its own when the model fails; compaction
// wants the failure instead, so that the chat model can try once more.
class FailureNotingEngine final : public EngineKit::ChatEngine {
 public:
  explicit FailureNotingEngine(std::shared_ptr<const EngineKit::ChatEngine> inner)
      : inner_(std::move(inner)), noted_(std::make_shared<Noted>()) {}

  // The producer task reads the inner stream on the global executor and yields each chunk on. It
  // captures shared pointers and the request instead of this, so it does not depend on the wrapper
  // outliving the stream.
  conc::AsyncStream<EngineKit::ChatChunk> streamChat(EngineKit::ChatRequest request) const override {
    return conc::producerStream<EngineKit::ChatChunk>(
        conc::globalExecutor(),
        [inner = inner_, noted = noted_,
         request = std::move(request)](conc::AsyncStream<EngineKit::ChatChunk>::Continuation out) -> conc::Task<void> {
          try {
            auto stream = inner->streamChat(request);
            while (auto chunk = co_await stream.next()) out.yield(std::move(*chunk));
          } catch (const conc::CancellationError&) {
            // A cancellation is passed on without being noted, so it is not taken for a failure of
            // the model.
            throw;
          } catch (...) {
            // Noted before it is rethrown: the reader of the stream still gets the error, and
            // compactOn can find it later even if the compactor has absorbed it.
            noted->keep(std::current_exception());
            throw;
          }
        });
  }

  std::exception_ptr failure() const { return noted_->first(); }

 private:
  struct Noted {
    // Guards error, which the producer writes on the global executor while failure() may be called
    // from another thread.
    std::mutex mutex;
    std::exception_ptr error;
    void keep(std::exception_ptr e) {
      std::lock_guard lock(mutex);
      // Later failures do not replace the first one, so with several requests the original cause
      // is reported.
      if (!error) error = std::move(e);
    }
    std::exception_ptr first() {
      std::lock_guard lock(mutex);
      return error;
    }
  };
  std::shared_ptr<const EngineKit::ChatEngine> inner_;
  std::shared_ptr<Noted> noted_;
};

// Runs one compaction attempt on one helper. The result goes to out, and a failure leaves as an
// exception, so that withHelperModel's caller sees a failed attempt and not a substitute summary.
conc::Task<void> compactOn(HelperModel helper, std::vector<EngineKit::ChatMessage> history,
                           std::vector<AgentKit::AgentTodoItem> todos, std::optional<ContextCompactor::Result>& out) {
  const auto engine = std::make_shared<FailureNotingEngine>(helper.client);
  const ContextCompactor compactor(engine, helper.requestModel, 0.8, 6, std::nullopt, true, 0, 1.0);
  auto compacting = compactor.compact(std::move(history), std::move(todos));
  out = co_await std::move(compacting);
  // Checked even when compact returned normally, because its result may then hold the compactor's
  // own summary. out is emptied before the throw so that this summary cannot be used.
  if (const auto failure = engine->failure()) {
    out.reset();
    std::rethrow_exception(failure);
  }
}

// Carries a compaction from the helper's summary through the store and the agent session to the
// screen. Holding self keeps the state, and with it the notice reference, alive across the awaits.
// Each failure before the session step ends with a notice and an early return.
conc::Task<void> runCompaction(std::shared_ptr<AppState> self, ChatFlow& chat, std::shared_ptr<AgentController> agent,
                               std::vector<EngineKit::ChatMessage> history, std::vector<AgentKit::AgentTodoItem> todos,
                               std::vector<ChatKit::StoredMessage> messages, UUID thread) {
  AppState& s = *self;
  auto& notice = s.agents.agentNotice;
  std::optional<std::string> preferring;
  // The persona's helper model is passed on as a preference; without an agent or a persona there
  // is none.
  if (agent && agent->persona()) preferring = agent->persona()->options.helperModel;

  std::optional<ContextCompactor::Result> result;
  try {
    auto compacting = chat.compactWithHelper(preferring, std::move(history), std::move(todos));
    result = co_await std::move(compacting);
  } catch (...) {
    notice.set(std::string(failedPrefix) + describeFailure(std::current_exception()));
    co_return;
  }
  if (!result) {
    notice.set(std::string(shortNotice));
    co_return;
  }

  // The counts in the result refer to the history built from this same message list. A freshly
  // read list could have grown meanwhile, and the counts would then point at other messages.
  const auto ids = AgentController::compactedMessageIDs(messages, result->storedCount, result->keepsRequest);
  const std::string text = ContextCompactor::compactedText(result->summary, result->compactedCount);
  const auto store = s.store();
  try {
    // The summary is appended first because markCompacted needs its id. The lambdas copy what they
    // use, so they do not refer to this frame's variables.
    auto appending =
        onChatStore(store, [=](ChatKit::ChatStore& c) { return c.appendMessage(ChatRole::system, text, thread); });
    const auto summary = co_await std::move(appending);
    // With no stored messages to replace, the summary is still kept and nothing is marked.
    if (!ids.empty()) {
      const UUID summaryID = summary.id;
      auto marking = onChatStore(store, [=](ChatKit::ChatStore& c) { c.markCompacted(ids, summaryID, thread); });
      co_await std::move(marking);
    }
  } catch (...) {
    notice.set(std::string(failedPrefix) + describeFailure(std::current_exception()));
    co_return;
  }

  // Reached only after the store has accepted the summary and the marks. A store failure returns
  // earlier, so the session then keeps its full history.
  if (agent) {
    if (const auto session = agent->agent()) {
      auto adopting = session->adoptCompaction(*result);
      co_await std::move(adopting);
    }
  }
  auto reading = readStoredMessages(store, thread);
  const auto reloaded = co_await std::move(reading);
  // Shown only while the thread is still the one on screen: another chat
  // selected meanwhile keeps its own messages.
  if (reloaded && s.activeThreadID() == thread) s.chats.messages.set(*reloaded);
  notice.set("Compacted " + std::to_string(result->compactedCount) + " earlier messages into a handoff summary.");
}

}  // namespace

void ChatFlow::compactConversation() {
  const auto thread = state_.activeThreadID();
  const auto agent = state_.activeAgent();
  if (!thread || !state_.loadedChatModel() || state_.tasks.generationTask() || (agent && agent->isRunning())) {
    state_.agents.agentNotice.set(std::string(guardNotice));
    return;
  }
  // The history and the message list given to the task both come from this one reading, which
  // keeps them in step for compactedMessageIDs.
  const auto& shown = state_.chats.messages();
  auto history = AgentController::sessionHistory(shown);
  auto todos = agent ? agent->todos() : std::vector<AgentKit::AgentTodoItem>{};
  state_.agents.agentNotice.set(std::string(startNotice));
  conc::spawn(state_.services().mainExecutor, runCompaction(state_.shared_from_this(), *this, agent, std::move(history),
                                                            std::move(todos), shown, *thread));
}

// Lets withHelperModel choose the helper and returns what compactOn left in result. The lambda
// refers to result in this coroutine's frame, which is valid because the frame stays suspended
// here until the run is over.
conc::Task<std::optional<ContextCompactor::Result>> ChatFlow::compactWithHelper(
    std::optional<std::string> preferring, std::vector<EngineKit::ChatMessage> history,
    std::vector<AgentKit::AgentTodoItem> todos) {
  const auto self = state_.shared_from_this();
  std::optional<ContextCompactor::Result> result;
  auto running =
      helpers_.withHelperModel(OrvaneCore::ModelJob::compaction, std::move(preferring),
                               [&result, history = std::move(history), todos = std::move(todos)](HelperModel h) {
                                 return compactOn(std::move(h), history, todos, result);
                               });
  co_await std::move(running);
  co_return result;
}

}  // namespace Orvane
