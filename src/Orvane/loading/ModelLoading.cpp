// Loading models into engines and letting them go: the one load road every
// load passes, the completion of requests from the settings, the list of
// loaded models, the engine health verdict after a failed load, and the
// unloading of models (which completes when the engine manager reports it).
#include <algorithm>
#include <exception>

#include <EngineKit/EngineManager.hpp>
#include <EngineKit/EngineRegistry.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Executor.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/server/ServerSwitch.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/loading/EngineLogLines.hpp>
#include <Orvane/state/ModelNotices.hpp>

namespace Orvane {

using EngineKit::EngineInstall;
using EngineKit::EngineLoadError;
using EngineKit::EngineManager;
using EngineKit::LoadedModel;
using EngineKit::LoadRequest;
using OrvaneCore::EngineID;
using OrvaneCore::OrvaneModelID;
using OrvaneCore::UserFacingError;
using Case = OrvaneCore::UserFacingError::Case;

namespace {

// Folds the user-facing error into the few classes telemetry knows. A damaged and an unreadable
// file both count as badFile, and a case without a branch here lands in other.
LoadErrorClass loadErrorClass(const UserFacingError& error) {
  switch (error.kind()) {
    case Case::modelNeedsMoreMemory: return LoadErrorClass::oom;
    case Case::modelNeedsNewerEngine: return LoadErrorClass::unsupportedArch;
    case Case::modelFileDamaged:
    case Case::modelFileUnreadable: return LoadErrorClass::badFile;
    default: return LoadErrorClass::other;
  }
}

// The switch has no default, so a compiler that checks enum switches can point at a label added
// later; the return after it covers only values outside the listed labels.
std::string_view fitLabelKey(FitKit::FitLabel label) {
  switch (label) {
    case FitKit::FitLabel::runsGreat: return "runs_great";
    case FitKit::FitLabel::runsOK: return "runs_ok";
    case FitKit::FitLabel::tight: return "tight";
    case FitKit::FitLabel::tooBig: return "too_big";
  }
  return "";
}

// The start event has no duration yet and keeps the default of 0; the complete and fail events
// pass the measured time.
TelemetryEvent loadEvent(TelemetryEvent::Kind kind, const ModelLoadInfo& info, double milliseconds = 0) {
  TelemetryEvent event;
  event.kind = kind;
  event.load = info;
  event.milliseconds = milliseconds;
  return event;
}

// The floating-point duration keeps fractions of a millisecond: 1.5 seconds between the two
// instants give 1500.0.
double millisecondsSince(conc::Instant start, conc::Instant now) {
  return std::chrono::duration<double, std::milli>(now - start).count();
}

// Records the last use on the shared pool; the caller resumes on its own
// executor. Failures are the caller's to ignore.
conc::Task<void> markUsedOffMain(std::shared_ptr<StorageKit::ModelLibrary> library, std::string id) {
  co_await conc::hopTo(conc::globalExecutor());
  library->markUsed(id, std::chrono::system_clock::now());
}

}  // namespace

// Read from the file on the first call and kept afterwards, so later calls return the same object
// and do not see changes made to the file from elsewhere.
LoadOptionsStore& LoadRoad::loadOptionsStore() {
  if (!loadOptionsStore_) {
    loadOptionsStore_ = LoadOptionsStore::read(state_.loadOptionsURL(), state_.services().storeFiles);
  }
  return *loadOptionsStore_;
}

// Loaded from the defaults on first use. A caller that records a time must also save it, as
// runLoad does, or it is lost with the process.
OrvaneCore::LoadTimeHistory& LoadRoad::loadTimes() {
  if (!loadTimes_) loadTimes_ = OrvaneCore::LoadTimeHistory::load(state_.defaults());
  return *loadTimes_;
}

// Completing a request.

LoadRequest LoadRoad::finalizeLoadRequest(LoadRequest request) const {
  // A request for embeddings alone passes through untouched: the cache and tuning settings below
  // are not applied to it.
  if (request.embeddingsOnly) return request;
  const AppSettings& s = state_.settings();
  switch (request.format) {
    case OrvaneCore::ModelFormat::gguf:
      // Only fields the caller left open are filled from the settings, so a value already in the
      // request wins over the setting.
      if (!request.cacheReuse) request.cacheReuse = s.effectiveCacheReuse();
      if (!request.tuning) request.tuning = s.llamaTuning();
      break;
    case OrvaneCore::ModelFormat::mlx: {
      // A directory the caller chose is kept, and with cache reuse switched off in the settings
      // none is added.
      if (request.promptCacheDirectory || !s.effectiveCacheReuse()) break;
      const auto& capabilities = state_.models.engineCapabilities();
      const auto mlx = capabilities.find(EngineID::mlx);
      // An engine whose capabilities are not known yet is treated like one without the feature:
      // the request goes out without a prompt cache directory.
      if (mlx != capabilities.end() && mlx->second.contains(EngineKit::EngineCapabilities::promptCacheDirectory)) {
        request.promptCacheDirectory = state_.locations().promptCache();
      }
      break;
    }
  }
  return request;
}

ModelLoadInfo LoadRoad::modelLoadInfo(const LoadRequest& request, const EngineInstall& install) const {
  ModelLoadInfo info;
  info.variant = telemetry_.reportedModel(request.modelID.rawValue()).value_or("");
  info.engine = install.id;
  info.engineVersion = install.version.versionText();
  info.contextLength = request.contextLength;
  info.kvCache = std::string(OrvaneCore::rawValue(request.kvQuant));
  // The fit label belongs to the model being inspected, which need not be the one being loaded. It
  // is taken over only when both ids match and an estimate exists; otherwise the load is reported
  // without a label.
  if (const auto& inspected = state_.models.inspected();
      inspected && inspected->fit && OrvaneModelID(inspected->modelKey()) == request.modelID) {
    info.fitLabel = std::string(fitLabelKey(inspected->fit->label));
  }
  return info;
}

// The load road.

void LoadRoad::useLaterFlows(LibraryRefresh& library, EngineRollback& engines, ChatTurnControl& chat) {
  library_.set(library);
  engines_.set(engines);
  chat_.set(chat);
}

namespace {

// What one load needs, held by value so that it stays unchanged in the coroutine while newer loads
// begin. The number is the load's place in the sequence counted by latestLoad_.
struct LoadJob {
  std::uint64_t number = 0;
  LoadRequest request;
  std::string name;
  EngineInstall install;
  ModelLoadInfo info;
  std::shared_ptr<EngineManager> engine;
};

}  // namespace

// Runs one load on the main executor. The root state stays alive while a
// load runs: a load is short and its outcome must land somewhere.
static conc::Task<void> runLoad(std::shared_ptr<AppState> self, LoadRoad& road, ServerSwitch& server,
                                LibraryRefresh& library, LoadJob job, std::function<bool()> isCurrent,
                                std::function<void()> finished);

// The registry set directly in the services takes precedence over the one in the engine's
// configuration. The result is empty when neither exists or the chosen one has no build of this
// kind.
std::optional<EngineInstall> LoadRoad::engineBuild(EngineID kind) const {
  const auto& services = state_.services();
  if (services.engineRegistry) return services.engineRegistry->install(kind);
  if (services.engine) return services.engine->configuration().registry.install(kind);
  return std::nullopt;
}

// Starts a load and returns at once; the outcome arrives through the status and the model list.
// With asIs the request is used exactly as given, without completion from the settings. A missing
// engine ends the call before running turns or an earlier load are touched.
void LoadRoad::load(LoadRequest request, std::string name, bool asIs) {
  if (!asIs) request = finalizeLoadRequest(std::move(request));
  const auto engine = state_.services().engine;
  if (!engine) {
    if (const auto& log = state_.log()) log->error("load of " + name + " refused: no engine build was found at launch");
    state_.status.status.set(StatusItem::error(UserFacingError(Case::engineMissing)));
    return;
  }
  chatFlow().stopTurns();
  // The earlier load is only asked to stop and is not waited for, so it may still finish after the
  // new one has begun. The load numbers below sort out which of them may change the status.
  if (const auto& running = state_.tasks.loadTask()) running->cancel();
  state_.status.status.set(StatusItem::loading(name, EngineKit::LoadPhase::starting()));
  // The estimate comes from earlier load times recorded under the same model id.
  state_.models.loadEstimateSeconds.set(loadTimes().estimate(request.modelID.rawValue()));

  const EngineID kind = request.format == OrvaneCore::ModelFormat::mlx ? EngineID::mlx : EngineID::llamaCpp;
  const auto install = engineBuild(kind);
  if (!install) {
    if (const auto& log = state_.log()) {
      log->error("load of " + name + " refused: no " + std::string(OrvaneCore::rawValue(kind)) + " engine build");
    }
    state_.status.status.set(StatusItem::error(UserFacingError(Case::engineMissing)));
    return;
  }
  // Raising latestLoad_ is what makes older loads stale: when it goes from 4 to 5, isCurrent of
  // load 4 turns false from then on. The request is copied, not moved, because modelLoadInfo reads
  // it later in the same initializer.
  LoadJob job{++latestLoad_, request, std::move(name), *install, modelLoadInfo(request, *install), engine};
  const std::uint64_t number = job.number;
  const auto isCurrent = [this, number] { return number == latestLoad_; };
  // Only the latest load clears the slot: an older one that ends later must
  // not drop the handle of the load that replaced it.
  const auto finished = [this, isCurrent] {
    if (isCurrent() && state_.tasks.loadTask()) state_.tasks.loadTask.set(std::nullopt);
  };
  // The slot is filled as long as the load runs. Other code reads it as the sign of a running
  // load, for example to leave idle helper models alone.
  state_.tasks.loadTask.set(
      conc::spawn(state_.mainExecutor(),
                  runLoad(state_.shared_from_this(), *this, server_, library(), std::move(job), isCurrent, finished)));
}

// Frees the old chat model if it may, loads the new one, then handles one of three outcomes:
// loaded, an engine load error, or another exception. After a wait a newer load may have taken
// over, so isCurrent is asked again before the status is written.
static conc::Task<void> runLoad(std::shared_ptr<AppState> self, LoadRoad& road, ServerSwitch& server,
                                LibraryRefresh& library, LoadJob job, std::function<bool()> isCurrent,
                                std::function<void()> finished) {
  AppState& s = *self;
  const LoadRequest& request = job.request;
  if (!request.isEmbeddingOrRerank()) {
    const auto chat = s.models.chatModelID();
    const bool serverRunning = server.isServing();
    // The previous chat model goes first so that both need not be in memory together. It stays
    // when the server is serving, when the same model is loaded again, and when the new model is
    // for embedding or reranking, as that does not replace the chat model.
    if (chat && *chat != request.modelID && !serverRunning) co_await job.engine->unload(*chat);
  }
  s.telemetry().send(loadEvent(TelemetryEvent::Kind::modelLoadStart, job.info));
  conc::Clock& clock = s.clock();
  // Taken after the old model's unload, so the measured time covers the new load alone.
  const conc::Instant started = clock.now();

  // The outcome is carried out of the try block in these three variables because C++ allows no
  // co_await inside a catch handler, and handling a failure has to wait on other tasks.
  std::optional<LoadedModel> loaded;
  std::optional<EngineLoadError> loadError;
  std::string otherError;
  try {
    loaded = co_await job.engine->load(request);
  } catch (const EngineLoadError& e) {
    loadError = e;
  } catch (const std::exception& e) {
    otherError = e.what();
  }

  if (loaded) {
    if (!isCurrent()) {
      // Superseded by a newer load: the engine runs the model, so it is
      // listed, but the newer load owns the status and the chat model.
      road.addLoadedModel(*loaded);
      co_return;
    }
    const double ms = millisecondsSince(started, clock.now());
    s.telemetry().send(loadEvent(TelemetryEvent::Kind::modelLoadComplete, job.info, ms));
    s.telemetry().setEngineContext(job.install.id, job.info.engineVersion,
                                   job.info.fitLabel.empty() ? std::nullopt : std::optional(job.info.fitLabel));
    // The history is kept in seconds while telemetry uses milliseconds: a load of 2500 ms is
    // recorded as 2.5.
    road.loadTimes().record(ms / 1000.0, request.modelID.rawValue());
    road.loadTimes().save(s.defaults());
    // This has to come before the chat model is set below: if the on-device model was the chat
    // model, its removal clears chatModelID and the metrics.
    road.removeLoadedModel(OrvaneModelID(std::string(LoadedModel::appleFoundationModelID)));
    road.addLoadedModel(*loaded);
    if (request.isEmbeddingOrRerank()) {
      // Only a request for embeddings without reranking gets the embedding notice; one that asks
      // for both counts as reranking.
      const bool reranking = !(request.embeddingsOnly && !request.reranking);
      s.showModelNotice(nonChatModelNoticeText(job.name, reranking));
    } else {
      s.models.chatModelID.set(loaded->request.modelID);
    }
    s.engineHealth().recordSuccess(job.install);
    // Inside this block the name library means the model library and hides the LibraryRefresh
    // parameter, which is meant again right after it.
    if (const auto library = s.library()) {
      try {
        co_await markUsedOffMain(library, request.modelID.rawValue());
      } catch (const std::exception&) {
        // The load counts as successful without the date of last use.
      }
    }
    co_await library.refreshLibrary();
    // Asked again because a newer load may have started during the waits above; its loading status
    // must not be cleared here.
    if (isCurrent()) {
      s.status.status.set(std::nullopt);
      // A load cancelled at the program's end starts no poll to outlive it.
      if (!co_await conc::isCancelled()) road.startMetricsPolling();
    }
    finished();
    co_return;
  }

  if (loadError) {
    // A cancelled load says nothing about the engine or the model, so it sends no failure event
    // and does not count against the engine's health.
    const bool cancelled = co_await conc::isCancelled();
    if (!cancelled) {
      auto event = loadEvent(TelemetryEvent::Kind::modelLoadFail, job.info, millisecondsSince(started, clock.now()));
      event.errorClass = loadErrorClass(loadError->error);
      s.telemetry().send(event);
    }
    // The log line below is written for a superseded load too, while the status belongs to the
    // latest one.
    if (isCurrent()) s.status.status.set(StatusItem::error(loadError->error));
    if (const auto& log = s.log()) {
      log->error("load failed: " + loadError->error.message() + " " + lastEngineLines(loadError->log));
    }
    if (!cancelled) co_await road.recordEngineFailure(job.install);
  } else if (isCurrent()) {
    // An exception that is not an engine load error leaves the engine health record alone. The
    // latest load shows it to the person; a superseded one only logs it.
    s.status.status.set(StatusItem::error(UserFacingError::unknown(otherError)));
  } else if (const auto& log = s.log()) {
    log->error("superseded load failed: " + otherError);
  }
  finished();
}

// Counts the failure and acts on the tracker's verdict: an offer replaces the error status just
// set, a rollback is started without asking, and a healthy verdict changes nothing.
conc::Task<void> LoadRoad::recordEngineFailure(EngineInstall install) {
  const auto verdict = state_.engineHealth().recordFailure(install);
  using Kind = UpdaterKit::EngineHealthTracker::Verdict::Kind;
  switch (verdict.kind) {
    case Kind::offerRollback:
      state_.status.status.set(StatusItem::rollbackOffer(verdict.engine, verdict.version));
      break;
    case Kind::rollBack: {
      std::weak_ptr<AppState> weak = state_.weak_from_this();
      // The road lives as long as the root state that keeps it.
      state_.mainExecutor().post([weak, this, engine = verdict.engine] {
        const auto self = weak.lock();
        if (self) conc::spawn(self->mainExecutor(), engines().rollBackEngine(engine));
      });
      break;
    }
    case Kind::healthy: break;
  }
  co_return;
}

void LoadRoad::addLoadedModel(LoadedModel model) {
  // The id is copied because the model is moved into the list further down.
  const OrvaneModelID id = model.request.modelID;
  state_.models.loadedModels.modify([&](std::vector<LoadedModel>& list) {
    // A model loaded again replaces its old entry, so the list holds an id at most once. Sorting
    // then orders it by load time: entries from times 1 and 3 joined by one from time 2 end as 1,
    // 2, 3, and equal times keep their order.
    std::erase_if(list, [&](const LoadedModel& m) { return m.request.modelID == id; });
  });
  state_.models.loadedModels.modify([&](std::vector<LoadedModel>& list) { list.push_back(std::move(model)); });
  state_.models.loadedModels.modify(
      [](std::vector<LoadedModel>& list) { std::ranges::stable_sort(list, {}, &LoadedModel::loadedAt); });
}

// Unloading.

void LoadRoad::unloadModel(const OrvaneModelID& id) {
  const auto& loaded = state_.models.loadedModels();
  const auto found = std::ranges::find_if(loaded, [&](const LoadedModel& m) { return m.request.modelID == id; });
  const auto chat = state_.loadedChatModel();
  const bool isChat = chat && chat->request.modelID == id;
  // The on-device model is not handed to the engine manager for unloading, so no report would
  // follow and its entry is removed right here. This also works when there is no engine.
  if (found != loaded.end() && found->isAppleFoundation) {
    if (isChat) chatFlow().stopTurns();
    removeLoadedModel(id);
    return;
  }
  const auto engine = state_.services().engine;
  if (!engine) return;
  if (isChat) chatFlow().stopTurns();
  // The state changes when the engine manager reports the unload.
  conc::spawn(state_.mainExecutor(), engine->unload(id));
}

void LoadRoad::removeLoadedModel(const OrvaneModelID& id) {
  // Read before the list and chatModelID change, because it decides on the follow-up at the end.
  const auto chat = state_.loadedChatModel();
  const bool wasChat = chat && chat->request.modelID == id;
  state_.models.loadedModels.modify([&](std::vector<LoadedModel>& list) {
    std::erase_if(list, [&](const LoadedModel& m) { return m.request.modelID == id; });
  });
  state_.helpers.helperModelsLoaded.erase(id);
  // Cleared by comparing the id itself, so a chat id without a loaded model behind it goes as
  // well.
  if (state_.models.chatModelID() == id) state_.models.chatModelID.set(std::nullopt);
  if (wasChat) {
    state_.models.metrics.set(std::nullopt);
    startMetricsPolling();
    // Without a chat model the helpers have nothing to serve. While a load runs this call returns
    // at once, so swapping the chat model does not drop them.
    unloadIdleHelperModels();
  }
}

namespace {

conc::Task<void> unloadIdleHelper(std::weak_ptr<AppState> weak, OrvaneModelID id,
                                  std::shared_ptr<EngineManager> engine) {
  {
    // The strong reference ends with this inner scope, before the unload is awaited, so a slow
    // unload does not keep the root state alive.
    const auto self = weak.lock();
    // Read when the task runs: a load or a new chat model may have come since.
    if (!self || self->models.chatModelID() == id || self->tasks.loadTask()) co_return;
  }
  co_await engine->unload(id);
}

}  // namespace

// Asks the engine to unload the helper models that nobody is using. Entries leave
// helperModelsLoaded in removeLoadedModel, not here.
void LoadRoad::unloadIdleHelperModels() {
  const auto engine = state_.services().engine;
  if (state_.tasks.loadTask() || !engine) return;
  for (const auto& id : state_.helpers.helperModelsLoaded) {
    if (state_.helpers.helperModelsInUse.contains(id)) continue;
    conc::spawn(state_.mainExecutor(), unloadIdleHelper(state_.weak_from_this(), id, engine));
  }
}

}  // namespace Orvane
