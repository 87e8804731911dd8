// A new chat: a stored thread with the loaded chat model's identifier, the
// default system prompt of the person's use case, and in power mode the
// settings of a chat preset.
#include <exception>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/telemetry/Telemetry.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

constexpr std::string_view codingPrompt =
    "You are a helpful coding assistant. Give working code with short, plain explanations.";
constexpr std::string_view bothPrompt =
    "You are a friendly, helpful assistant. Explain things plainly; when asked for code, give working code with "
    "short explanations.";
constexpr std::string_view chatPrompt =
    "You are a friendly, helpful assistant. Explain things plainly and keep answers concise.";

}  // namespace

// Power mode gets no default prompt, so there a new thread has one only if a preset sets it.
// Outside power mode, a use case not yet chosen counts as chat.
std::optional<std::string> ChatFlow::defaultSystemPrompt() const {
  const auto& s = state_.services().settings;
  if (s.mode() == AppMode::power) return std::nullopt;
  switch (s.useCase().value_or(CatalogKit::UseCase::chat)) {
    case CatalogKit::UseCase::coding: return std::string(codingPrompt);
    case CatalogKit::UseCase::both: return std::string(bothPrompt);
    case CatalogKit::UseCase::chat: break;
  }
  return std::string(chatPrompt);
}

// A preset handed in wins; otherwise one is looked up for the loaded model, or for no model at
// all. Outside power mode even a preset handed in is ignored.
conc::Task<void> ChatFlow::applyPreset(std::optional<ChatKit::ChatPreset> preset, ChatKit::ChatThread thread) {
  // Keeps the state, and with it this flow, alive across the awaits below.
  const auto self = state_.shared_from_this();
  const auto& s = state_.services().settings;
  if (s.mode() != AppMode::power || !state_.services().store) co_return;
  if (!preset) {
    const auto chat = state_.loadedChatModel();
    preset = s.chatPresets().presetForModel(chat ? std::optional(chat->request.modelID.rawValue()) : std::nullopt);
  }
  if (!preset) co_return;
  try {
    // A preset without a system prompt leaves the thread's prompt alone, while its sampling is
    // written in either case.
    if (preset->systemPrompt) {
      auto setPrompt = [id = thread.id, prompt = preset->systemPrompt](ChatKit::ChatStore& st) {
        st.setSystemPrompt(id, prompt);
      };
      co_await onChatStore(state_.services().store, std::move(setPrompt));
    }
    auto setSampling = [id = thread.id, sampling = preset->sampling](ChatKit::ChatStore& st) {
      st.setSampling(id, sampling);
    };
    co_await onChatStore(state_.services().store, std::move(setSampling));
  } catch (const std::exception&) {
    // A failed system prompt skips the sampling; neither is reported.
  }
}

// The steps build on each other: create the thread, apply the preset, reload the lists, select the
// thread, then call `then`. A failed creation reports an error and ends there, so `then` runs only
// when the new chat is selected.
conc::Task<void> ChatFlow::newChat(bool isPrivate, std::optional<ChatKit::ChatPreset> preset,
                                   std::function<void()> then) {
  const auto self = state_.shared_from_this();
  std::optional<std::string> modelID;
  // Model and prompt are read before the first await, so the thread records what was loaded when
  // the chat was asked for. applyPreset looks the model up again later and may find another one.
  if (const auto chat = state_.loadedChatModel()) modelID = chat->request.modelID.rawValue();
  const auto prompt = defaultSystemPrompt();
  std::optional<ChatKit::ChatThread> thread;
  try {
    // Thrown so that a missing store is reported through the same handler as a failed creation.
    if (!state_.services().store) throw std::runtime_error("The chat store is not available.");
    auto create = [isPrivate, modelID, prompt](ChatKit::ChatStore& s) {
      return s.createThread(isPrivate, modelID, prompt, std::string(ChatKit::ChatThread::defaultTitle));
    };
    thread = co_await onChatStore(state_.services().store, std::move(create));
  } catch (const std::exception& e) {
    state_.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(e.what())));
    co_return;
  }
  // Applied before the reload, so the lists already carry the preset's settings. applyPreset
  // swallows store errors, and the chat then opens without some or all of them.
  auto presetting = applyPreset(std::move(preset), *thread);
  co_await std::move(presetting);
  if (isPrivate) {
    TelemetryEvent event;
    event.kind = TelemetryEvent::Kind::featureUsed;
    event.feature = "private_chat";
    state_.telemetry().send(event);
  }
  co_await reloadThreads();
  // The selection comes after the reload, when the lists can already hold the new thread.
  state_.chats.screen.set(std::nullopt);
  state_.chats.workMode.set(WorkMode::chat);
  state_.chats.selectedChatID.set(thread->id);
  if (then) then();
}

}  // namespace Orvane
