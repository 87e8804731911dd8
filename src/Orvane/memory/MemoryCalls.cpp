// Hands the memory operations to the chat turn and the root state's
// observers, which call them without knowing memory. Calls that are set
// already (a test's, a shell's) are kept.
#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

// Takes the model by value because the recall can outlast the reference its caller passed in. The
// flow is touched only after the lock succeeded, and self then holds the root state until the
// recall ends.
conc::Task<std::optional<ChatKit::MemoryRecall::Result>> recallWeakly(std::weak_ptr<AppState> weak, MemoryFlow* flow,
                                                                      std::string query, UUID thread,
                                                                      EngineKit::LoadedModel model) {
  const auto self = weak.lock();
  if (!self) co_return std::nullopt;
  auto recalling = flow->recallMemories(std::move(query), thread, std::move(model));
  co_return co_await std::move(recalling);
}

}  // namespace

void MemoryFlow::installMemoryCalls() {
  // The functions are stored in the root state itself, so a shared pointer in them would keep it
  // alive for good. The state must already be owned by a shared_ptr here, or the weak pointer is
  // empty and the calls find no state.
  const std::weak_ptr<AppState> weak = state_.weak_from_this();
  auto& c = state_.chatCalls;
  if (!c.recallMemories) {
    c.recallMemories = [weak, flow = this](std::string query, UUID thread, const EngineKit::LoadedModel& model) {
      return recallWeakly(weak, flow, std::move(query), thread, model);
    };
  }
  if (!c.memoryAvailable) {
    c.memoryAvailable = [weak, flow = this](UUID thread, const EngineKit::LoadedModel& model) {
      const auto self = weak.lock();
      // Once the root state is gone the answer is no, and the flow is not touched.
      return self && flow->memoryAvailable(thread, model);
    };
  }
  if (!c.memoryEmbedder) {
    c.memoryEmbedder = [weak]() -> std::optional<ChatKit::MemoryEmbedder> {
      const auto self = weak.lock();
      return self ? self->memoryEmbedder() : std::nullopt;
    };
  }
  auto& hooks = state_.hooks();
  if (!hooks.scheduleMemoryExtraction) {
    hooks.scheduleMemoryExtraction = [weak, flow = this](const UUID& thread, conc::Duration after, bool resetTries) {
      // A request that arrives after the root state is gone is dropped.
      if (const auto self = weak.lock()) flow->scheduleMemoryExtraction(thread, after, resetTries);
    };
  }
}

}  // namespace Orvane
