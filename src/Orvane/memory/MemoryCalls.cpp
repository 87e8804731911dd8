// Hands the memory operations to the chat turn and the root state's
// observers, which call them without knowing memory. Calls that are set
// already (a test's, a shell's) are kept.
#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

conc::Task<std::optional<ChatKit::MemoryRecall::Result>> recallWeakly(std::weak_ptr<AppState> weak, std::string query,
                                                                      UUID thread, EngineKit::LoadedModel model) {
  const auto self = weak.lock();
  if (!self) co_return std::nullopt;
  auto recalling = self->recallMemories(std::move(query), thread, std::move(model));
  co_return co_await std::move(recalling);
}

}  // namespace

void AppState::installMemoryCalls() {
  const std::weak_ptr<AppState> weak = weak_from_this();
  auto& c = chatCalls;
  if (!c.recallMemories) {
    c.recallMemories = [weak](std::string query, UUID thread, const EngineKit::LoadedModel& model) {
      return recallWeakly(weak, std::move(query), thread, model);
    };
  }
  if (!c.memoryAvailable) {
    c.memoryAvailable = [weak](UUID thread, const EngineKit::LoadedModel& model) {
      const auto self = weak.lock();
      return self && self->memoryAvailable(thread, model);
    };
  }
  if (!c.memoryEmbedder) {
    c.memoryEmbedder = [weak]() -> std::optional<ChatKit::MemoryEmbedder> {
      const auto self = weak.lock();
      return self ? self->memoryEmbedder() : std::nullopt;
    };
  }
  auto& hooks = services_.hooks;
  if (!hooks.scheduleMemoryExtraction) {
    hooks.scheduleMemoryExtraction = [weak](const UUID& thread, conc::Duration after, bool resetTries) {
      if (const auto self = weak.lock()) self->scheduleMemoryExtraction(thread, after, resetTries);
    };
  }
}

}  // namespace Orvane
