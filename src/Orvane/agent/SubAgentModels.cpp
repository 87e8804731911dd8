// The model a sub-agent works with when its agent names one: a loaded model
// is shared, another library model is loaded when it fits beside the loaded
// ones, and, when the person allows it, models nobody needs are unloaded to
// make room. The session's model, the chat model and models other sub-agents
// use are never unloaded, and nothing is unloaded while the local server
// runs. Every failure ends with the session's model and a note saying why.
#include <algorithm>
#include <exception>
#include <unordered_set>

#include <AgentKit/agents/Delegation.hpp>
#include <EngineKit/EngineManager.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/loading/LoadedFits.hpp>
#include <Orvane/server/ServerSwitch.hpp>

namespace Orvane {

namespace {

using AgentKit::SubAgentModelChoice;
using EngineKit::LoadedModel;
using OrvaneCore::OrvaneModelID;

// Falls back to a default-built snapshot while the state holds none, so the fit check still has a
// value to run with.
HardwareKit::HardwareSnapshot hardwareFor(const AppState& state) {
  return state.hardware() ? *state.hardware() : HardwareKit::HardwareSnapshot{};
}

// Reads the loaded models when it runs, so the second check in subAgentModel sees the list without
// the models removed in between.
conc::Task<bool> fitsBesideLoaded(const AppState& state, FitKit::FitResult fit) {
  auto checking = Orvane::fitsBesideLoaded(state.models.loadedModels(), std::move(fit), hardwareFor(state));
  co_return co_await std::move(checking);
}

// Gives a copy, so the result holds even if the loaded list changes while the caller is suspended.
std::optional<LoadedModel> loadedWithID(const AppState& state, const OrvaneModelID& id) {
  for (const auto& model : state.models.loadedModels())
    if (model.request.modelID == id) return model;
  return std::nullopt;
}

}  // namespace

conc::Task<SubAgentModelChoice> AgentFlow::subAgentModel(std::string named, OrvaneModelID sessionModel) {
  // Keeps the state alive across the awaits below, since the code after them still uses it.
  const auto self = state_.shared_from_this();
  const auto candidates = agentModelCandidates();
  // Both lists run parallel to candidates, so sessionIndex and plan.index are positions in it.
  // Skipping an entry in one list would make the plan point at the wrong model.
  std::vector<std::vector<std::string>> names;
  std::vector<std::string> shown;
  std::optional<std::size_t> sessionIndex;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& m = candidates[i];
    names.push_back({m.displayName, m.id, m.hfRepo.value_or("")});
    shown.push_back(m.displayName);
    if (!sessionIndex && m.id == sessionModel.rawValue()) sessionIndex = i;
  }
  const auto plan = AgentKit::SubAgentModelPlan::make(named, names, shown, sessionIndex);
  if (plan.kind == AgentKit::SubAgentModelPlan::Kind::session) co_return SubAgentModelChoice::sessionModel(plan.notice);

  const StorageKit::LocalModel chosen = candidates[plan.index];
  // Counts the use before building the answer, which keeps the model out of later unloading: a
  // first sub-agent takes the count from 0 to 1, a second one sharing it to 2. loadedHere tells
  // the release whether this call loaded the model.
  const auto answer = [&](const LoadedModel& loaded, bool loadedHere) {
    state_.agents.subAgentModelsInUse[loaded.request.modelID] += 1;
    const auto profile = agentModelProfile(loaded);
    return SubAgentModelChoice::use(AgentKit::SubAgentModel(
        loading_.chatEngine(loaded), loaded.modelID().rawValue(), chosen.displayName, loaded.request.contextLength,
        profile.toolCallStyle, profile.grammar, profile.compact, subAgentRelease(loaded.request.modelID, loadedHere)));
  };
  // The reason goes to the log alone; the notice is built from the model's name.
  const auto notLoaded = [&](const std::string& reason) {
    if (state_.services().log) state_.services().log->error("sub-agent model load failed: " + reason);
    return SubAgentModelChoice::sessionModel(AgentKit::Delegation::loadFailedNotice(chosen.displayName));
  };
  const auto doesNotFit = [&] {
    return SubAgentModelChoice::sessionModel(AgentKit::Delegation::doesNotFitNotice(chosen.displayName));
  };

  // A model already in memory needs no file inspection or fit check.
  if (const auto loaded = loadedWithID(state_, OrvaneModelID(chosen.id))) co_return answer(*loaded, false);
  const auto engine = state_.services().engine;
  if (!engine) co_return SubAgentModelChoice::sessionModel(AgentKit::Delegation::loadFailedNotice(chosen.displayName));

  ModelFileInfo info;
  std::string failure;
  try {
    auto reading = ModelFileInfo::inspect(chosen.rootPath, chosen.format);
    info = co_await std::move(reading);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return notLoaded(failure);
  InspectedModel inspected = loading_.inspect(info);
  inspected.libraryID = chosen.id;

  // Without a fit result there is nothing to compare, so the load is tried straight away.
  if (inspected.fit) {
    auto checking = fitsBesideLoaded(state_, *inspected.fit);
    if (!co_await std::move(checking)) {
      if (!state_.settings().agentDelegationLimits().swapModelIfNeeded) co_return doesNotFit();
      std::unordered_set<OrvaneModelID> kept{sessionModel};
      if (const auto chat = state_.loadedChatModel()) kept.insert(chat->request.modelID);
      for (const auto& [id, count] : state_.agents.subAgentModelsInUse) kept.insert(id);
      std::vector<OrvaneModelID> unloading;
      for (const auto& model : state_.models.loadedModels()) {
        if (!model.isAppleFoundation && !kept.contains(model.request.modelID))
          unloading.push_back(model.request.modelID);
      }
      const bool serverRunning = server_.isServing();
      // Both conditions are tested before the first unload, so giving up here leaves the loaded
      // models as they were.
      if (unloading.empty() || serverRunning) co_return doesNotFit();
      // Unloads every model on the list, not just enough to make room. With session model A, chat
      // model B and idle C and D, both C and D go before the fit is checked again.
      for (const auto& id : unloading) {
        auto stopping = engine->unload(id);
        co_await std::move(stopping);
        // The engine's event says the same later; the second fit check must
        // not count the model any more.
        loading_.removeLoadedModel(id);
      }
      auto again = fitsBesideLoaded(state_, *inspected.fit);
      if (!co_await std::move(again)) co_return doesNotFit();
    }
  }

  std::optional<LoadedModel> loaded;
  try {
    auto loading = engine->load(loading_.finalizeLoadRequest(inspected.loadRequest()));
    loaded = co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Tests loaded rather than the text, so an exception with an empty message still ends here, with
  // the stock reason.
  if (!loaded) co_return notLoaded(failure.empty() ? "the engine gave no model" : failure);
  // Listed before the answer, so the next sub-agent naming this model can find it through
  // loadedWithID instead of loading it again.
  loading_.addLoadedModel(*loaded);
  co_return answer(*loaded, true);
}

}  // namespace Orvane
