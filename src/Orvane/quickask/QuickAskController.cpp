/*
 * Takes a question from the panel to an answer. ask() builds the message, takes a new ask number
 * and spawns runAsk, which gets its text from streamAnswer: that waits for a chat model, then
 * streams the reply and writes each cleaned partial answer to the observed fields. These writes go
 * through Asking::current(), so raising the number cuts a task off from the panel. answerQuestion
 * uses the same pipeline with no panel, and openInChat passes a finished exchange to saveAsChat,
 * then clears the panel.
 */
#include <Orvane/quickask/QuickAskController.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/jobs/ChatTitler.hpp>
#include <ChatKit/jobs/QuickAsk.hpp>
#include <EngineKit/ChatEngine.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/state/StoreCalls.hpp>
#include <Orvane/quickask/QuickAskError.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace Orvane {

namespace QA = ChatKit::QuickAsk;

// One ask as its task sees the controller: the controller only while it
// exists and this ask is still its current one.
struct QuickAskController::Asking {
  std::weak_ptr<QuickAskController> controller;
  std::uint64_t number = 0;

  // The strong pointer keeps the controller alive between the check and the caller's writes. If
  // ask 3 is stopped the number becomes 4, so a late chunk of ask 3 gets null here.
  std::shared_ptr<QuickAskController> current() const {
    auto strong = controller.lock();
    return strong && strong->currentAsk_ == number ? strong : nullptr;
  }
};

QuickAskController::~QuickAskController() {
  if (task_) task_->cancel();
}

void QuickAskController::show(const std::optional<std::string>& selected) {
  if (auto clipped = QA::clipSelection(selected)) {
    // stop() comes before the fields are cleared: it raises the ask number, so a late chunk can't
    // refill the emptied answer, and it reads the answer to choose a phase, which the idle phase
    // below then replaces.
    stop();
    selection.set(std::move(clipped));
    question.set({});
    answer.set({});
    phase.set(Phase::idle());
  }
  showCount.set(showCount.get() + 1);
  if (present) present(true);
}

bool QuickAskController::isBusy() const {
  const auto kind = phase.get().kind;
  return kind == Phase::Kind::loadingModel || kind == Phase::Kind::answering;
}

void QuickAskController::ask() {
  auto root = state.lock();
  if (!root || !flows || isBusy()) return;
  // The message is built before anything is changed, so a call with nothing to ask leaves the last
  // answer and phase standing.
  auto message = QA::prompt(question.get(), selection.get());
  if (!message) return;
  answer.set({});
  sentMessage_ = std::move(message);
  // Set before the task is spawned, so isBusy() already turns away a second call.
  phase.set(Phase::answering());
  auto asking = std::make_shared<Asking>(Asking{weak_from_this(), ++currentAsk_});
  task_.emplace(
      conc::spawn(root->mainExecutor(), runAsk(asking, question.get(), selection.get(), root, *flows, startLoad)));
}

void QuickAskController::stop() {
  if (task_) {
    task_->cancel();
    task_.reset();
  }
  // Whatever the stopped task still writes belongs to no current ask.
  ++currentAsk_;
  // A partial answer counts as done and can still be opened as a chat; with no text yet the phase
  // falls back to idle. A done or failed phase stays as it is.
  if (isBusy()) phase.set(answer.get().empty() ? Phase::idle() : Phase::done());
}

bool QuickAskController::canOpenInChat() const {
  return phase.get().kind == Phase::Kind::done && !answer.get().empty() && sentMessage_.has_value();
}

void QuickAskController::openInChat() {
  auto root = state.lock();
  if (!root || !flows || !canOpenInChat()) return;
  saving_.emplace(conc::spawn(root->mainExecutor(),
                              runOpenInChat(weak_from_this(), *sentMessage_, answer.get(), root, flows->chat)));
}

conc::Task<void> QuickAskController::runOpenInChat(std::weak_ptr<QuickAskController> weak, std::string sent,
                                                   std::string answer, std::shared_ptr<AppState> state,
                                                   ChatFlow& chat) {
  const auto saved = co_await saveAsChat(std::move(sent), std::move(answer), std::move(state), chat);
  auto self = weak.lock();
  // After a failed save the exchange stays in the panel, so the user can try again. If the
  // controller is gone, the stored chat remains and only the panel steps are skipped.
  if (!self || !saved) co_return;
  self->stop();
  self->question.set({});
  self->selection.set(std::nullopt);
  self->answer.set({});
  self->sentMessage_.reset();
  self->phase.set(Phase::idle());
  if (self->present) self->present(false);
  if (self->showMainWindow) self->showMainWindow();
}

conc::Task<void> QuickAskController::runAsk(std::shared_ptr<Asking> asking, std::string question,
                                            std::optional<std::string> selection, std::shared_ptr<AppState> state,
                                            QuickAskFlows flows, QuickAskReadiness::StartLoad startLoad) {
  try {
    auto text = co_await streamAnswer(std::move(question), std::move(selection), std::move(state), flows,
                                      std::move(startLoad), asking);
    // A cancelled task must not report done, even when the stream ended normally instead of
    // throwing.
    if (co_await conc::isCancelled()) co_return;
    if (auto self = asking->current()) {
      self->answer.set(std::move(text));
      self->phase.set(Phase::done());
    }
  } catch (const conc::CancellationError&) {
    // Once stop() has raised the number this does nothing; a cancellation from elsewhere still
    // ends the busy phase, by the same rule as in stop().
    if (auto self = asking->current()) self->phase.set(self->answer.get().empty() ? Phase::idle() : Phase::done());
  } catch (const QuickAskError& error) {
    if (auto self = asking->current()) self->phase.set(Phase::failed(error.message()));
  } catch (...) {
    auto self = asking->current();
    if (self) self->phase.set(Phase::failed(userFacingError(std::current_exception()).message()));
  }
}

conc::Task<std::string> QuickAskController::answerQuestion(std::string question, std::optional<std::string> selection,
                                                           std::shared_ptr<AppState> state, QuickAskFlows flows,
                                                           QuickAskReadiness::StartLoad startLoad) {
  auto answer = co_await streamAnswer(std::move(question), std::move(selection), std::move(state), flows,
                                      std::move(startLoad), nullptr);
  co_return answer;
}

conc::Task<std::string> QuickAskController::streamAnswer(std::string question, std::optional<std::string> selection,
                                                         std::shared_ptr<AppState> state, QuickAskFlows flows,
                                                         QuickAskReadiness::StartLoad startLoad,
                                                         std::shared_ptr<Asking> asking) {
  if (state->settings().onboardingStep() != "done") throw QuickAskError(QuickAskError::Case::notReady);
  const auto message = QA::prompt(question, selection);
  if (!message) throw QuickAskError(QuickAskError::Case::empty);
  QuickAskReadiness::OnLoading onLoading;
  if (asking) {
    onLoading = [asking](const std::string& name) {
      if (auto self = asking->current()) self->phase.set(Phase::loadingModel(name));
    };
  }
  const auto model =
      co_await QuickAskReadiness::ensureChatModel(state, flows.loading, std::move(onLoading), std::move(startLoad));
  const auto& settings = state->settings();
  auto request = QA::request(model.modelID().rawValue(), *message, settings.effectiveTemperature(),
                             settings.effectiveMaxReplyTokens());
  const auto engine = flows.loading.chatEngine(model);
  auto stream = engine->streamChat(std::move(request));
  std::string text;
  while (auto chunk = co_await stream.next()) {
    // The raw text is gathered and cleaned as a whole each time, so what clean() works on is not
    // cut at chunk borders.
    text += chunk->content;
    if (!asking) continue;
    if (auto self = asking->current()) {
      // Set again with each chunk because onLoading may have left the phase at loadingModel.
      self->phase.set(Phase::answering());
      self->answer.set(QA::clean(text));
    }
  }
  co_return QA::clean(text);
}

conc::Task<std::optional<OrvaneCore::UUID>> QuickAskController::saveAsChat(std::string sent, std::string answer,
                                                                           std::shared_ptr<AppState> state,
                                                                           ChatFlow& chat) {
  const auto model = state->loadedChatModel();
  const auto store = state->store();
  if (!store) co_return std::nullopt;
  std::string titled = sent;
  // Only the copy for the title loses the tag. The search resumes at the same index because the
  // erase moves the rest there: "<selection>Hi" becomes "Hi" and the next search starts at 0.
  for (auto at = titled.find("<selection>"); at != std::string::npos; at = titled.find("<selection>", at))
    titled.erase(at, std::string_view("<selection>").size());
  const auto title = ChatKit::ChatTitler::provisionalTitle(titled);
  std::optional<std::string> modelID;
  std::optional<EngineKit::EngineDescriptor> engine;
  if (model) {
    modelID = model->request.modelID.rawValue();
    engine = model->engine;
  }
  const auto systemPrompt = chat.defaultSystemPrompt();
  std::optional<ChatKit::ChatThread> thread;
  try {
    thread = co_await onChatStore(
        store, [&](ChatKit::ChatStore& s) { return s.createThread(false, modelID, systemPrompt, title); });
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // A coroutine can't co_await inside a catch handler, so the failure is only noted there and the
  // deletion runs after it.
  bool stored = true;
  try {
    co_await onChatStore(store, [&](ChatKit::ChatStore& s) {
      s.appendMessage(EngineKit::ChatRole::user, sent, thread->id);
      s.appendMessage(EngineKit::ChatRole::assistant, answer, thread->id, modelID, engine);
    });
  } catch (const std::exception&) {
    stored = false;
  }
  if (!stored) {
    // A half-stored chat would stand beside the one the next click makes.
    try {
      co_await onChatStore(store, [id = thread->id](ChatKit::ChatStore& s) { s.deleteThread(id); });
    } catch (const std::exception&) {}
    co_return std::nullopt;
  }
  // Reached only when both messages are stored, so the app doesn't switch to a chat that lacks
  // one.
  co_await chat.reloadThreads();
  state->chats.screen.set(std::nullopt);
  state->chats.workMode.set(WorkMode::chat);
  state->chats.selectedChatID.set(thread->id);
  co_return thread->id;
}

void attachQuickAsk(const std::shared_ptr<AppState>& state, QuickAskFlows flows) {
  const auto& controller = state->services().quickAsk;
  if (!controller) return;
  // The state reaches this controller through its services, so the way back is weak; a strong
  // pointer would keep both alive.
  controller->state = state;
  // QuickAskFlows has reference members and so can't be assigned; emplace builds a new value
  // instead. Both flows must outlive their use here.
  controller->flows.emplace(flows);
}

}  // namespace Orvane
