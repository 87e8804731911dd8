// Following the engine manager: its events applied to the root state one at a
// time (load progress, loaded and unloaded models, crashes with the restart of
// a crashed chat model), and unloading idle models when the system runs short
// of memory.
#include <algorithm>

#include <EngineKit/EngineManager.hpp>
#include <EngineKit/MemoryRelief.hpp>

#include <Orvane/state/AppState.hpp>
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

conc::Task<void> followEngineEvents(std::weak_ptr<AppState> weak, conc::AsyncStream<EngineEvent> events) {
  while (auto event = co_await events.next()) {
    const auto self = weak.lock();
    if (!self) co_return;
    self->handleEngineEvent(*event);
  }
}

conc::Task<void> followMemoryPressure(std::weak_ptr<AppState> weak, conc::AsyncStream<MemoryPressureLevel> levels) {
  while (auto level = co_await levels.next()) {
    const auto self = weak.lock();
    if (!self) co_return;
    co_await self->unloadUnderMemoryPressure(*level);
  }
}

}  // namespace

conc::TaskHandle<void> AppState::listenToEngineEvents(conc::AsyncStream<EngineEvent> events) {
  return conc::spawn(services_.mainExecutor, followEngineEvents(weak_from_this(), std::move(events)));
}

conc::TaskHandle<void> AppState::listenToMemoryPressure(conc::AsyncStream<MemoryPressureLevel> levels) {
  return conc::spawn(services_.mainExecutor, followMemoryPressure(weak_from_this(), std::move(levels)));
}

void AppState::handleEngineEvent(const EngineEvent& event) {
  switch (event.kind) {
    case EngineEvent::Kind::loading: {
      const auto& current = status.status();
      if (!current) return;
      const auto* loading = std::get_if<StatusItem::Loading>(&current->value);
      if (!loading) return;
      status.status.set(StatusItem::loading(loading->name, event.phase));
      return;
    }
    case EngineEvent::Kind::loaded: {
      if (!event.model) return;
      const bool hadNoChatModel = !loadedChatModel();
      addLoadedModel(*event.model);
      if (hadNoChatModel) startMetricsPolling();
      return;
    }
    case EngineEvent::Kind::unloaded:
      removeLoadedModel(event.modelID);
      if (models.loadedModels().empty()) telemetry().setEngineContext(std::nullopt, std::nullopt, std::nullopt);
      return;
    case EngineEvent::Kind::crashed: break;
  }

  const OrvaneModelID& id = event.modelID;
  const UserFacingError error = event.error.value_or(UserFacingError(Case::engineCrashed));
  if (services_.log) {
    services_.log->error("engine crashed (" + std::to_string(event.exitCode) + "): " + lastEngineLines(event.log));
  }
  recordEngineCrash(id, event.exitCode, error, event.log);
  if (const auto chat = loadedChatModel(); chat && chat->request.modelID == id) stopGeneration();

  std::optional<LoadedModel> crashed;
  for (const auto& model : models.loadedModels()) {
    if (model.request.modelID == id) {
      crashed = model;
      break;
    }
  }
  const bool wasChatModel = models.chatModelID() == id;
  removeLoadedModel(id);
  if (models.loadedModels().empty()) telemetry().setEngineContext(std::nullopt, std::nullopt, std::nullopt);

  const auto reason =
      error.kind() == Case::engineCrashed ? EngineKit::EngineStopReason::crashed : EngineKit::EngineStopReason::other;
  if (wasChatModel && crashed && !crashed->isAppleFoundation &&
      models.crashRestarts.shouldRestart(id, reason, services_.clock.now())) {
    if (services_.log) services_.log->notice("restarting " + id.rawValue() + " after a crash");
    const auto library = libraryModel(id.rawValue());
    load(crashed->request, library ? library->displayName : id.rawValue(), true);
    return;
  }
  status.status.set(StatusItem::error(error));
}

void AppState::recordEngineCrash(const OrvaneModelID& id, std::int32_t exitCode, const UserFacingError& error,
                                 const std::vector<std::string>& logTail) {
  for (const auto& model : models.loadedModels()) {
    if (model.request.modelID != id) continue;
    TelemetryEvent event;
    event.kind = TelemetryEvent::Kind::engineCrash;
    event.crashEngine = std::string(OrvaneCore::rawValue(model.engine.id));
    event.crashEngineVersion = model.engine.version;
    event.crashErrorClass = engineCrashClass(error, exitCode);
    event.crashExitCode = exitCode;
    event.crashLogTail = logTail;
    telemetry().send(event);
    return;
  }
}

// Memory pressure.

std::unordered_set<OrvaneModelID> AppState::modelsKeptUnderPressure() const {
  std::unordered_set<OrvaneModelID> keep;
  if (const auto chat = loadedChatModel()) keep.insert(chat->request.modelID);
  for (const auto& [id, count] : agents.subAgentModelsInUse) keep.insert(id);
  for (const auto& [id, count] : helpers.helperModelsInUse) keep.insert(id);
  const auto agent = activeAgent();
  const auto& current = status.status();
  const bool working = tasks.generationTask().has_value() || (agent && agent->isRunning()) ||
                       composer.documentIndexProgress().has_value() || helpers.visionHelperBusy() ||
                       (services_.hooks.quickAskBusy && services_.hooks.quickAskBusy()) ||
                       (current && std::holds_alternative<StatusItem::Loading>(current->value));
  if (working) {
    for (const auto& model : models.loadedModels()) keep.insert(model.request.modelID);
  }
  return keep;
}

conc::Task<void> AppState::unloadUnderMemoryPressure(MemoryPressureLevel level) {
  if (level == MemoryPressureLevel::normal) {
    models.memoryNoticeLevel = MemoryPressureLevel::normal;
    co_return;
  }
  std::vector<std::string> names;
  const auto engine = services_.engine;
  if (services_.settings.freeMemoryUnderPressure() && engine) {
    const auto keep = modelsKeptUnderPressure();
    const auto unloaded = co_await engine->relieveMemoryPressure(level, keep, EngineKit::MemoryRelief::minimumIdle);
    std::string ids;
    for (const auto& id : unloaded) {
      names.push_back(modelDisplayName(id));
      ids += (ids.empty() ? "" : ", ") + id.rawValue();
    }
    if (!unloaded.empty() && services_.log) {
      services_.log->notice("memory pressure " + std::to_string(static_cast<int>(level)) + ": unloaded " + ids);
    }
  }
  const auto engineModels =
      std::ranges::count_if(models.loadedModels(), [](const LoadedModel& m) { return !m.isAppleFoundation; });
  const std::int64_t remaining = std::max<std::int64_t>(0, engineModels - static_cast<std::int64_t>(names.size()));
  if (!names.empty() || models.memoryNoticeLevel < level) {
    models.memoryNoticeLevel = level;
    if (auto text = EngineKit::MemoryRelief::notice(level, names, remaining)) models.memoryNotice.set(std::move(*text));
  }
}

}  // namespace Orvane
