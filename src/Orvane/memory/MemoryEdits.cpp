// The memory settings' two edits: adding a memory by hand and changing the
// text of one, each with the vector of the current embedder. Every change
// raises `memoryVersion` afterwards, also when it failed, so that the views
// reload the store's true state.
#include <chrono>
#include <exception>

#include <ChatKit/memory/MemoryStore.hpp>

#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

// Without an embedder there is no vector, which is not an error: the memory is then kept as text
// alone.
conc::Task<std::optional<std::vector<float>>> vectorOf(std::optional<ChatKit::MemoryEmbedder> embedder,
                                                       std::string text) {
  if (!embedder) co_return std::nullopt;
  auto embedding = embedder->vector(std::move(text));
  co_return co_await std::move(embedding);
}

conc::Task<void> addOffMain(std::shared_ptr<ChatKit::MemoryStore> memories,
                            std::optional<ChatKit::MemoryEmbedder> embedder, std::string text,
                            ChatKit::MemoryKind kind) {
  auto embedding = vectorOf(embedder, text);
  // The vector is fetched before anything is written, so an exception from the embedder means the
  // memory is not added.
  const auto vector = co_await std::move(embedding);
  co_await conc::hopTo(conc::globalExecutor());
  std::optional<std::string> model;
  // A vector exists only if there was an embedder, so reading its modelID is valid here.
  if (vector) model = embedder->modelID;
  memories->add(ChatKit::MemoryItem(UUID::random(), ChatKit::MemoryScope::global(), kind, std::move(text), std::nullopt,
                                    std::chrono::system_clock::now(), std::nullopt, 0, false, vector, model));
}

// Writes the text first and the vector second, so the new text is kept even when embedding it
// fails.
conc::Task<void> editOffMain(std::shared_ptr<ChatKit::MemoryStore> memories,
                             std::optional<ChatKit::MemoryEmbedder> embedder, UUID id, std::string text) {
  co_await conc::hopTo(conc::globalExecutor());
  // The old vector goes with the old text.
  memories->updateText(id, text);
  auto embedding = vectorOf(embedder, text);
  const auto vector = co_await std::move(embedding);
  if (!vector) co_return;
  // The wait for the vector may have ended elsewhere, so the second write moves to the shared pool
  // again.
  co_await conc::hopTo(conc::globalExecutor());
  memories->setEmbedding(id, *vector, embedder->modelID);
}

// The unused-looking self holds the root state from the moment of spawning, before changeMemories
// has taken its own reference.
conc::Task<void> runChange([[maybe_unused]] std::shared_ptr<AppState> self, MemoryFlow& flow,
                           MemoryFlow::MemoryChange change) {
  auto changing = flow.changeMemories(std::move(change));
  co_await std::move(changing);
}

}  // namespace

// Runs a change against the memory store and turns an exception into an error status instead of
// passing it on. Without a store nothing runs and memoryVersion stays as it is.
conc::Task<void> MemoryFlow::changeMemories(MemoryChange change) {
  const auto self = state_.shared_from_this();
  if (!state_.services().memories) co_return;
  std::exception_ptr failure;
  try {
    auto changing = change(state_.services().memories);
    co_await std::move(changing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    state_.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(describeFailure(failure))));
  state_.memory.memoryVersion.set(state_.memory.memoryVersion() + 1);
}

void MemoryFlow::addMemory(std::string text, ChatKit::MemoryKind kind) {
  // Taken when the edit is requested, so the task uses this embedder even if another model is
  // loaded before it runs.
  auto embedder = memoryEmbedder();
  if (!state_.services().memories) return;
  // The lambda is a plain function that passes copies to the coroutine, so the running task does
  // not depend on the lambda's captures.
  MemoryChange change = [embedder, text = std::move(text), kind](std::shared_ptr<ChatKit::MemoryStore> memories) {
    return addOffMain(std::move(memories), embedder, text, kind);
  };
  conc::spawn(state_.services().mainExecutor, runChange(state_.shared_from_this(), *this, std::move(change)));
}

void MemoryFlow::editMemoryText(UUID id, std::string text) {
  auto embedder = memoryEmbedder();
  if (!state_.services().memories) return;
  // As in addMemory, the id, text and embedder are copied into the coroutine's own parameters.
  MemoryChange change = [embedder, id, text = std::move(text)](std::shared_ptr<ChatKit::MemoryStore> memories) {
    return editOffMain(std::move(memories), embedder, id, text);
  };
  conc::spawn(state_.services().mainExecutor, runChange(state_.shared_from_this(), *this, std::move(change)));
}

}  // namespace Orvane
