// The one road every model load passes: a wish to load (a library model, the
// model in the inspector, the load sheet's options) becomes a request, the
// request becomes a load, and the engine manager's events keep the list of
// loaded models; beside it the unloading of models (also under memory
// pressure), the engines handed to whatever talks to a model, the on-device
// model and the poll of the chat model's live figures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <EngineKit/ChatEngine.hpp>
#include <EngineKit/EngineEvent.hpp>
#include <EngineKit/EngineInstall.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <EngineKit/MemoryPressureMonitor.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <OrvaneCore/models/LoadTimeHistory.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/AsyncStream.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/HandedOver.hpp>
#include <Orvane/state/ModelFileInfo.hpp>
#include <Orvane/state/InspectedModel.hpp>
#include <Orvane/state/LoadOptions.hpp>
#include <Orvane/loading/LoadFollowUps.hpp>
#include <Orvane/loading/LoadOptionsStore.hpp>
#include <Orvane/telemetry/Telemetry.hpp>

namespace Orvane {

class AppState;
class ChatTurnControl;
class ServerSwitch;
class TelemetryFlow;

class LoadRoad {
 public:
  LoadRoad(AppState& state, TelemetryFlow& telemetry, ServerSwitch& server)
      : state_(state), telemetry_(telemetry), server_(server) {}
  LoadRoad(const LoadRoad&) = delete;
  LoadRoad& operator=(const LoadRoad&) = delete;
  // The flows made after the road hand themselves over once, when the last
  // of them is made.
  void useLaterFlows(LibraryRefresh& library, EngineRollback& engines, ChatTurnControl& chat);

  // Loading and unloading. `asIs` skips completing the request from the
  // settings; only the latest load started writes what it ends with.
  void load(EngineKit::LoadRequest request, std::string name, bool asIs);
  // The engine build a load of that engine's models would run now, as the
  // load itself looks for it; nothing when none is found.
  std::optional<EngineKit::EngineInstall> engineBuild(OrvaneCore::EngineID kind) const;
  EngineKit::LoadRequest finalizeLoadRequest(EngineKit::LoadRequest request) const;
  void addLoadedModel(EngineKit::LoadedModel model);
  conc::Task<void> recordEngineFailure(EngineKit::EngineInstall install);
  ModelLoadInfo modelLoadInfo(const EngineKit::LoadRequest& request, const EngineKit::EngineInstall& install) const;
  void unloadModel(const OrvaneCore::OrvaneModelID& id);
  void removeLoadedModel(const OrvaneCore::OrvaneModelID& id);
  void unloadIdleHelperModels();

  // Engine events, crash restarts and memory pressure.
  void handleEngineEvent(const EngineKit::EngineEvent& event);
  void recordEngineCrash(const OrvaneCore::OrvaneModelID& id, std::int32_t exitCode,
                         const OrvaneCore::UserFacingError& error, const std::vector<std::string>& log);
  // Hands every engine event to `handleEngineEvent`, one at a time on the
  // main executor, while the root state exists.
  conc::TaskHandle<void> listenToEngineEvents(conc::AsyncStream<EngineKit::EngineEvent> events);
  conc::Task<void> unloadUnderMemoryPressure(EngineKit::MemoryPressureLevel level);
  std::unordered_set<OrvaneCore::OrvaneModelID> modelsKeptUnderPressure() const;
  conc::TaskHandle<void> listenToMemoryPressure(conc::AsyncStream<EngineKit::MemoryPressureLevel> levels);

  // Load requests from the library and the inspector.
  void loadModel(const StorageKit::LocalModel& model);
  void requestLoad(const StorageKit::LocalModel& model, bool showsChat);
  InspectedModel inspect(const ModelFileInfo& info) const;
  void reinspect();
  void showLoadSheet(const InspectedModel& model, std::string name, bool showsChat);
  LoadOptions defaultLoadOptions(const InspectedModel& model) const;
  std::pair<InspectedModel, EngineKit::LoadRequest> makeLoadRequest(const InspectedModel& model,
                                                                    const LoadOptions& options) const;
  void confirmPendingLoad(const LoadOptions& options, bool remember);
  void loadInspected();
  void requestLoadInspected();
  std::string inspectedName(const InspectedModel& model) const;
  std::vector<StorageKit::LocalModel> draftCandidates(const InspectedModel& model) const;

  // The engine a chat, job or agent talks to the model through; a private
  // chat's (by default the selected thread's privacy) keeps its prompts out
  // of the engine's cache on disk.
  std::shared_ptr<EngineKit::ChatEngine> chatEngine(const EngineKit::LoadedModel& model,
                                                    std::optional<bool> noDiskCache = std::nullopt);
  bool useAppleOnDeviceModel();
  void useAppleOnDeviceModelIfNoChatModel();
  void startMetricsPolling();

  // Made on first use, then kept.
  LoadOptionsStore& loadOptionsStore();
  OrvaneCore::LoadTimeHistory& loadTimes();

 private:
  // The flows handed over later; each throws std::logic_error before that.
  LibraryRefresh& library() const { return library_.get(); }
  EngineRollback& engines() const { return engines_.get(); }
  ChatTurnControl& chatFlow() const { return chat_.get(); }

  AppState& state_;
  TelemetryFlow& telemetry_;
  ServerSwitch& server_;
  HandedOver<LibraryRefresh> library_;
  HandedOver<EngineRollback> engines_;
  HandedOver<ChatTurnControl> chat_;
  std::optional<LoadOptionsStore> loadOptionsStore_;
  std::optional<OrvaneCore::LoadTimeHistory> loadTimes_;
  // The number of the latest load: only it may write what it ends with.
  std::uint64_t latestLoad_ = 0;
};

}  // namespace Orvane
