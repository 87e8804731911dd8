// The engines handed to everything that talks to a model, the operating
// system's on-device model as a loaded model, and the once-a-second poll of
// the chat model's live figures.
#include <algorithm>
#include <chrono>

#include <EngineKit/EngineClient.hpp>
#include <EngineKit/EngineManager.hpp>
#include <conc/Sleep.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

using EngineKit::LoadedModel;
using OrvaneCore::OrvaneModelID;

namespace {

// Keeps a private chat's prompts out of the engine's prompt cache on disk.
constexpr std::string_view noDiskCacheHeader = "orvane-no-disk-cache";
constexpr std::chrono::seconds metricsInterval{1};

// The engine manager is held only while it answers, never across the wait:
// a poll left behind by a launch that ended keeps no helper running.
conc::Task<void> pollMetrics(std::weak_ptr<AppState> weak) {
  for (;;) {
    if (co_await conc::isCancelled()) co_return;
    conc::Clock* clock = nullptr;
    {
      std::shared_ptr<EngineKit::EngineManager> engine;
      OrvaneModelID id;
      {
        const auto self = weak.lock();
        if (!self) co_return;
        const auto chat = self->loadedChatModel();
        engine = self->engine();
        if (!engine || !chat || chat->isAppleFoundation) co_return;
        id = chat->request.modelID;
        clock = &self->clock();
      }
      const auto metrics = co_await engine->metrics(id);
      const auto self = weak.lock();
      if (!self) co_return;
      if (co_await conc::isCancelled()) co_return;
      self->models.metrics.set(metrics);
    }
    try {
      co_await conc::sleepFor(metricsInterval, *clock);
    } catch (const conc::CancellationError&) {
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<EngineKit::ChatEngine> LoadRoad::chatEngine(const LoadedModel& model, std::optional<bool> noDiskCache) {
  if (model.isAppleFoundation && state_.appleModel) {
    auto result = state_.appleModel();
    if (auto* engine = std::get_if<std::shared_ptr<EngineKit::ChatEngine>>(&result)) return *engine;
  }
  if (!noDiskCache) {
    noDiskCache = false;
    if (const auto thread = state_.selectedThread()) noDiskCache = thread->isPrivate;
  }
  if (*noDiskCache && !model.isAppleFoundation) {
    return std::make_shared<EngineKit::EngineClient>(
        model.baseURL(), true, std::map<std::string, std::string>{{std::string(noDiskCacheHeader), "1"}});
  }
  return std::make_shared<EngineKit::EngineClient>(model);
}

bool LoadRoad::useAppleOnDeviceModel() {
  if (!state_.appleModel || std::holds_alternative<EngineKit::AppleOnDeviceModel::Unavailable>(state_.appleModel()))
    return false;
  chatFlow().stopTurns();
  addLoadedModel(LoadedModel::appleFoundation(state_.appleContextLength ? state_.appleContextLength()
                                                                        : AppState::minimumAppleContextLength));
  state_.models.chatModelID.set(OrvaneModelID(std::string(LoadedModel::appleFoundationModelID)));
  state_.models.metrics.set(std::nullopt);
  if (const auto& poll = state_.tasks.metricsTask()) poll->cancel();
  return true;
}

void LoadRoad::useAppleOnDeviceModelIfNoChatModel() {
  if (state_.services().settings.onboardingStep() != "done") return;
  if (state_.loadedChatModel()) return;
  if (const auto& current = state_.status.status();
      current && std::holds_alternative<StatusItem::Loading>(current->value)) {
    return;
  }
  const bool libraryCanChat = std::ranges::any_of(state_.models.libraryModels(), [](const StorageKit::LocalModel& m) {
    return m.capabilities.chat && !m.capabilities.embeddings && !m.capabilities.rerank;
  });
  if (libraryCanChat) return;
  useAppleOnDeviceModel();
}

void LoadRoad::startMetricsPolling() {
  if (const auto& poll = state_.tasks.metricsTask()) poll->cancel();
  state_.tasks.metricsTask.set(conc::spawn(state_.mainExecutor(), pollMetrics(state_.weak_from_this())));
}

}  // namespace Orvane
