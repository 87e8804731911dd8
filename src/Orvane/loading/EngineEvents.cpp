// Following the engine manager: its events applied to the root state one at a
// time (load progress, loaded and unloaded models, crashes with the restart of
// a crashed chat model), and unloading idle models when the system runs short
// of memory.
#include <algorithm>

#include <EngineKit/EngineManager.hpp>
#include <EngineKit/MemoryRelief.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/QuickAskActivity.hpp>
#include <Orvane/telemetry/UsageReports.hpp>
#include <Orvane/loading/EngineLogLines.hpp>

namespace Orvane {

using EngineKit::EngineEvent;
using EngineKit::LoadedModel;
using EngineKit::MemoryPressureLevel;
using OrvaneCore::OrvaneModelID;
using OrvaneCore::UserFacingError;
using Case = OrvaneCore::UserFacingError::Case;

namespace {

// The road is reached only while the root state that keeps it is alive.
conc::Task<void> followEngineEvents(std::weak_ptr<AppState> weak, LoadRoad& road,
                                    conc::AsyncStream<EngineEvent> events) {
  // The strong reference lives for one pass of the loop, so waiting for the next event does not
  // keep the root state alive. Once locking fails, the road reference may dangle, and the loop
  // ends without touching it.
  while (auto event = co_await events.next()) {
    const auto self = weak.lock();
    if (!self) co_return;
    road.handleEngineEvent(*event);
  }
}

conc::Task<void> followMemoryPressure(std::weak_ptr<AppState> weak, LoadRoad& road,
                                      conc::AsyncStream<MemoryPressureLevel> levels) {
  // Unlike the engine events, the work here is awaited inside the loop: the next level is taken
  // only after the unloading for this one has finished, and `self` keeps the root state alive
  // across that wait.
  while (auto level = co_await levels.next()) {
    const auto self = weak.lock();
    if (!self) co_return;
    co_await road.unloadUnderMemoryPressure(*level);
  }
}

}  // namespace

conc::TaskHandle<void> LoadRoad::listenToEngineEvents(conc::AsyncStream<EngineEvent> events) {
  // The task gets a weak pointer, so listening does not extend the life of the root state. The
  // stream is moved into the coroutine, which owns it from then on.
  return conc::spawn(state_.mainExecutor(), followEngineEvents(state_.weak_from_this(), *this, std::move(events)));
}

conc::TaskHandle<void> LoadRoad::listenToMemoryPressure(conc::AsyncStream<MemoryPressureLevel> levels) {
  return conc::spawn(state_.mainExecutor(), followMemoryPressure(state_.weak_from_this(), *this, std::move(levels)));
}

void LoadRoad::handleEngineEvent(const EngineEvent& event) {
  switch (event.kind) {
    case EngineEvent::Kind::loading: {
      // A phase only updates a loading status that is already shown, and keeps its name. A phase
      // that arrives after the status was cleared or turned into an error is dropped, so it cannot
      // bring the loading display back.
      const auto& current = state_.status.status();
      if (!current) return;
      const auto* loading = std::get_if<StatusItem::Loading>(&current->value);
      if (!loading) return;
      state_.status.status.set(StatusItem::loading(loading->name, event.phase));
      return;
    }
    case EngineEvent::Kind::loaded: {
      if (!event.model) return;
      // Read before the model is added, because the add can change the answer. Polling is started
      // only when there was no chat model before; with one loaded already, this call is skipped.
      const bool hadNoChatModel = !state_.loadedChatModel();
      addLoadedModel(*event.model);
      if (hadNoChatModel) startMetricsPolling();
      return;
    }
    case EngineEvent::Kind::unloaded:
      removeLoadedModel(event.modelID);
      // With the last model gone, telemetry must no longer name an engine. While other models
      // remain, the context is left as it is.
      if (state_.models.loadedModels().empty())
        state_.telemetry().setEngineContext(std::nullopt, std::nullopt, std::nullopt);
      return;
    case EngineEvent::Kind::crashed: break;
  }

  const OrvaneModelID& id = event.modelID;
  // A crash event without an error of its own counts as `engineCrashed`, which also decides the
  // stop reason handed to the restart check further down.
  const UserFacingError error = event.error.value_or(UserFacingError(Case::engineCrashed));
  if (state_.services().log) {
    state_.services().log->error("engine crashed (" + std::to_string(event.exitCode) +
                                 "): " + lastEngineLines(event.log));
  }
  // The crash is recorded and the chat's turns are stopped while the model is still listed: both
  // steps look it up among the loaded models and would find nothing after `removeLoadedModel`.
  recordEngineCrash(id, event.exitCode, error, event.log);
  if (const auto chat = state_.loadedChatModel(); chat && chat->request.modelID == id) chatFlow().stopTurns();

  // A copy rather than a pointer into the list, since the entry is removed below and its request
  // is still needed for the restart.
  std::optional<LoadedModel> crashed;
  for (const auto& model : state_.models.loadedModels()) {
    if (model.request.modelID == id) {
      crashed = model;
      break;
    }
  }
  // Also read before the removal, after which the chat model's id may no longer be this one.
  const bool wasChatModel = state_.models.chatModelID() == id;
  removeLoadedModel(id);
  if (state_.models.loadedModels().empty())
    state_.telemetry().setEngineContext(std::nullopt, std::nullopt, std::nullopt);

  const auto reason =
      error.kind() == Case::engineCrashed ? EngineKit::EngineStopReason::crashed : EngineKit::EngineStopReason::other;
  // `shouldRestart` is asked last, so a helper model, a model missing from the list or the
  // on-device model never reaches the restart bookkeeping.
  if (wasChatModel && crashed && !crashed->isAppleFoundation &&
      state_.models.crashRestarts.shouldRestart(id, reason, state_.services().clock.now())) {
    if (state_.services().log) state_.services().log->notice("restarting " + id.rawValue() + " after a crash");
    const auto library = state_.libraryModel(id.rawValue());
    // The request the model was running with is used again as it is, without completing it from
    // the settings. Returning here means the crash error is shown only when no restart is tried.
    load(crashed->request, library ? library->displayName : id.rawValue(), true);
    return;
  }
  state_.status.status.set(StatusItem::error(error));
}

// The engine's id and version come from the loaded entry, so an id that is not in the list sends
// nothing. At most one event is sent per call.
void LoadRoad::recordEngineCrash(const OrvaneModelID& id, std::int32_t exitCode, const UserFacingError& error,
                                 const std::vector<std::string>& logTail) {
  for (const auto& model : state_.models.loadedModels()) {
    if (model.request.modelID != id) continue;
    TelemetryEvent event;
    event.kind = TelemetryEvent::Kind::engineCrash;
    event.crashEngine = std::string(OrvaneCore::rawValue(model.engine.id));
    event.crashEngineVersion = model.engine.version;
    event.crashErrorClass = engineCrashClass(error, exitCode);
    event.crashExitCode = exitCode;
    event.crashLogTail = logTail;
    state_.telemetry().send(event);
    return;
  }
}

// Memory pressure.

std::unordered_set<OrvaneModelID> LoadRoad::modelsKeptUnderPressure() const {
  // Models in use by the chat, sub-agents and helpers are kept one by one. For the two maps the
  // presence of an id is enough; the count is not looked at.
  std::unordered_set<OrvaneModelID> keep;
  if (const auto chat = state_.loadedChatModel()) keep.insert(chat->request.modelID);
  for (const auto& [id, count] : state_.agents.subAgentModelsInUse) keep.insert(id);
  for (const auto& [id, count] : state_.helpers.helperModelsInUse) keep.insert(id);
  const auto agent = state_.activeAgent();
  const auto& current = state_.status.status();
  const bool working = state_.tasks.generationTask().has_value() || (agent && agent->isRunning()) ||
                       state_.composer.documentIndexProgress().has_value() || state_.helpers.visionHelperBusy() ||
                       (state_.services().quickAskActivity && state_.services().quickAskActivity->isBusy()) ||
                       (current && std::holds_alternative<StatusItem::Loading>(current->value));
  // During any of these activities all loaded models are kept, since the check does not tell which
  // model the work depends on. A load in progress counts as work too.
  if (working) {
    for (const auto& model : state_.models.loadedModels()) keep.insert(model.request.modelID);
  }
  return keep;
}

conc::Task<void> LoadRoad::unloadUnderMemoryPressure(MemoryPressureLevel level) {
  // Falling back to normal resets the noted level, so the next rise is announced again.
  if (level == MemoryPressureLevel::normal) {
    state_.models.memoryNoticeLevel = MemoryPressureLevel::normal;
    co_return;
  }
  std::vector<std::string> names;
  const auto engine = state_.services().engine;
  if (state_.services().settings.freeMemoryUnderPressure() && engine) {
    const auto keep = modelsKeptUnderPressure();
    const auto unloaded = co_await engine->relieveMemoryPressure(level, keep, EngineKit::MemoryRelief::minimumIdle);
    std::string ids;
    for (const auto& id : unloaded) {
      names.push_back(state_.modelDisplayName(id));
      ids += (ids.empty() ? "" : ", ") + id.rawValue();
    }
    if (!unloaded.empty() && state_.services().log) {
      state_.services().log->notice("memory pressure " + std::to_string(static_cast<int>(level)) + ": unloaded " + ids);
    }
  }
  const auto engineModels =
      std::ranges::count_if(state_.models.loadedModels(), [](const LoadedModel& m) { return !m.isAppleFoundation; });
  const std::int64_t remaining = std::max<std::int64_t>(0, engineModels - static_cast<std::int64_t>(names.size()));
  // A notice is due when something was unloaded or the level rose above the last one noted. The
  // same level reported twice in a row, with nothing unloaded the second time, stays silent. The
  // level is noted even if there is no text to show.
  if (!names.empty() || state_.models.memoryNoticeLevel < level) {
    state_.models.memoryNoticeLevel = level;
    if (auto text = EngineKit::MemoryRelief::notice(level, names, remaining))
      state_.models.memoryNotice.set(std::move(*text));
  }
}

}  // namespace Orvane
