/*
 * Stores one piece of text as a global fact in the running application. The root state is found
 * through a shared weak reference, so RunningAppState::set has to come before perform. After
 * checking the text and the memory setting, perform asks the embedder for a vector, stores the
 * fact on the shared pool and only then raises memoryVersion.
 */
#include <Orvane/memory/AddMemoryIntent.hpp>

#include <chrono>
#include <exception>
#include <mutex>

#include <ChatKit/memory/MemoryStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/memory/MemoryFlow.hpp>

namespace Orvane {

namespace {

std::mutex runningStateMutex;
// Weak, so that this global does not keep the application state alive; the mutex guards both
// setting and reading it.
std::weak_ptr<AppState> runningStateRef;

conc::Task<void> storeRemembered(std::shared_ptr<ChatKit::MemoryStore> memories, ChatKit::MemoryItem item) {
  co_await conc::hopTo(conc::globalExecutor());
  memories->add(item);
}

}  // namespace

void RunningAppState::set(const std::shared_ptr<AppState>& state) {
  std::lock_guard lock(runningStateMutex);
  runningStateRef = state;
}

std::shared_ptr<AppState> RunningAppState::get() {
  std::lock_guard lock(runningStateMutex);
  return runningStateRef.lock();
}

conc::Task<std::string> AddMemoryIntent::perform(std::string text) {
  const auto state = RunningAppState::get();
  if (!state) throw AskOrvaneIntentError("Finish setting up Orvane first, then ask again.");
  std::string trimmed = OrvaneCore::TextUnits::trimmedText(text);
  if (trimmed.empty()) throw AskOrvaneIntentError("There is nothing to remember.");
  const auto memories = state->services().memories;
  if (!state->settings().memoryActive() || !memories) {
    throw AskOrvaneIntentError("Memory is off. Turn it on in Orvane's Settings \u2192 Memory.");
  }
  const auto embedder = loadedMemoryEmbedder(*state);
  std::optional<std::vector<float>> vector;
  if (embedder) {
    auto embedding = embedder->vector(trimmed);
    vector = co_await std::move(embedding);
  }
  // The model id is stored only together with a vector. Without an embedder, or when it gives no
  // vector, the fact is saved with neither.
  std::optional<std::string> model;
  if (vector) model = embedder->modelID;
  ChatKit::MemoryItem item(UUID::random(), ChatKit::MemoryScope::global(), ChatKit::MemoryKind::fact, trimmed,
                           std::nullopt, std::chrono::system_clock::now(), std::nullopt, 0, false, vector, model);
  std::exception_ptr failure;
  try {
    auto storing = storeRemembered(memories, std::move(item));
    co_await std::move(storing);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed store leaves memoryVersion as it was and reaches the caller as a readable refusal.
  if (failure) throw AskOrvaneIntentError(userFacingError(failure).message());
  state->memory.memoryVersion.set(state->memory.memoryVersion() + 1);
  co_return trimmed;
}

}  // namespace Orvane
