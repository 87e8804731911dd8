// The active thread's own system prompt and sampling, and the presets that
// save and apply them. The writes run on the chat store and end by reloading
// the thread lists, whatever the store answered.
#include <exception>

#include <ChatKit/settings/ChatPreset.hpp>
#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

// Runs the store writes and then the reload; a failed write stops the
// writes after it but never the reload. The flow is reached only while the
// state that owns it lives.
conc::Task<void> writeThenReload(std::weak_ptr<AppState> weak, ChatFlow& chat,
                                 std::shared_ptr<ChatKit::ChatStore> store,
                                 std::function<void(ChatKit::ChatStore&)> write) {
  if (store) {
    co_await conc::hopTo(conc::globalExecutor());
    try {
      write(*store);
    } catch (const std::exception&) {}
  }
  const auto self = weak.lock();
  if (!self) co_return;
  co_await conc::hopTo(self->mainExecutor());
  auto reloading = chat.reloadThreads();
  co_await std::move(reloading);
}

ChatKit::ThreadSampling samplingOf(const ChatKit::ChatThread& thread) {
  return ChatKit::ThreadSampling{thread.temperature, thread.topP, thread.maxTokens};
}

}  // namespace

void ChatFlow::setSystemPrompt(std::optional<std::string> prompt) {
  const auto id = state_.activeThreadID();
  if (!id) return;
  conc::spawn(state_.services().mainExecutor,
              writeThenReload(
                  state_.weak_from_this(), *this, state_.services().store,
                  [id = *id, prompt = std::move(prompt)](ChatKit::ChatStore& s) { s.setSystemPrompt(id, prompt); }));
}

void ChatFlow::setSampling(ChatKit::ThreadSampling sampling) {
  const auto id = state_.activeThreadID();
  if (!id) return;
  conc::spawn(state_.services().mainExecutor,
              writeThenReload(state_.weak_from_this(), *this, state_.services().store,
                              [id = *id, sampling](ChatKit::ChatStore& s) { s.setSampling(id, sampling); }));
}

std::optional<ChatKit::ChatPreset> ChatFlow::currentPreset() const {
  const auto thread = state_.selectedThread();
  if (!thread) return std::nullopt;
  return state_.settings().chatPresets().matching(thread->systemPrompt, samplingOf(*thread));
}

void ChatFlow::applyPreset(ChatKit::ChatPreset preset) {
  const auto id = state_.activeThreadID();
  if (!id) return;
  conc::spawn(state_.services().mainExecutor,
              writeThenReload(state_.weak_from_this(), *this, state_.services().store,
                              [id = *id, preset = std::move(preset)](ChatKit::ChatStore& s) {
                                // A preset without a prompt leaves the thread's own.
                                if (preset.systemPrompt) s.setSystemPrompt(id, preset.systemPrompt);
                                s.setSampling(id, preset.sampling);
                              }));
}

std::optional<ChatKit::ChatPreset> ChatFlow::savePreset(const std::string& name) {
  const auto thread = state_.selectedThread();
  if (!thread) return std::nullopt;
  ChatKit::ChatPreset preset{UUID::random(), name, thread->systemPrompt, samplingOf(*thread)};
  ChatKit::ChatPresetLibrary library = state_.settings().chatPresets();
  auto saved = library.save(preset);
  state_.settings().chatPresets.set(std::move(library));
  return saved;
}

}  // namespace Orvane
