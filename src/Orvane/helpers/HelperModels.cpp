// The helper model of background jobs: the ordered choices of a job and the
// checks made on each, the note that tells the person why a choice could not
// be used, a library model loaded next to the chat model
// (with its memory check against the loaded ones), the chat model lent as a
// helper, giving a helper back with its idle keep-alive, and the runner that
// retries a failed job once on the chat model.
#include <algorithm>
#include <exception>

#include <AgentKit/agents/AgentPersona.hpp>
#include <CatalogKit/CatalogueStore.hpp>
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/EngineManager.hpp>
#include <FitKit/FitEstimator.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/helpers/HelperModels.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/loading/LoadedFits.hpp>
#include <Orvane/state/StoreCalls.hpp>
#include <Orvane/state/Cancellation.hpp>

namespace Orvane {

using EngineKit::LoadedModel;
using OrvaneCore::ModelChoice;
using OrvaneCore::ModelJob;
using OrvaneCore::OrvaneModelID;
using StorageKit::LocalModel;
using Unavailable = EngineKit::AppleOnDeviceModel::Unavailable;

namespace {

std::string appleReason(Unavailable reason) { return EngineKit::AppleOnDeviceModel::message(reason); }

EngineKit::KeepAlive helperKeepAliveValue() {
  return EngineKit::KeepAlive::ofDuration(
      std::chrono::duration_cast<std::chrono::milliseconds>(HelperModels::helperKeepAlive));
}

// Before the hardware has been read, a default snapshot stands in, and the estimates are made from
// that.
HardwareKit::HardwareSnapshot hardwareOf(const AppState& state) {
  return state.hardware() ? *state.hardware() : HardwareKit::HardwareSnapshot{};
}

// Every format other than MLX goes to llama.cpp.
OrvaneCore::EngineID engineOf(OrvaneCore::ModelFormat format) {
  return format == OrvaneCore::ModelFormat::mlx ? OrvaneCore::EngineID::mlx : OrvaneCore::EngineID::llamaCpp;
}

bool available(const LocalModel& model) { return StorageKit::ModelLibrary::availability(model).isAvailable(); }

// The context, KV cache type and fit a helper loads with: at most 16384
// tokens, one slot.
InspectedModel helperInspection(const ModelFileInfo& info, const HardwareKit::HardwareSnapshot& hw) {
  const auto engine = engineOf(info.format);
  const auto& profile = info.memoryProfile;
  // The model's own limit replaces this default, first from the memory profile, then from the
  // file's context length. The default remains only when neither is known, so a value of zero or
  // less below means that the model itself reported it.
  std::int64_t C = HelperModels::helperMaxContext;
  if (profile && profile->maxContext) {
    C = *profile->maxContext;
  } else if (info.contextLength) {
    C = *info.contextLength;
  }
  InspectedModel model;
  model.info = info;
  model.parallelSlots = 1;
  model.kvQuant = FitKit::FitEstimator::defaultKVQuant(hw, engine);
  // Captures by reference and reads contextTokens and kvQuant at the time of the call, so both
  // must be set first. It dereferences the profile, so it may be called only in the branches that
  // have one.
  const auto estimate = [&] {
    FitKit::FitRequest request;
    request.profile = *profile;
    request.contextTokens = model.contextTokens;
    request.kvCacheQuant = model.kvQuant;
    request.engine = engine;
    request.hardware = hw;
    request.parallelSlots = 1;
    return FitKit::FitEstimator::estimate(request);
  };
  if (profile && C > 0) {
    // With a maximum of 16384, a model limit of 131072 gives 16384 and one of 8192 stays 8192.
    model.contextTokens = std::min(C, HelperModels::helperMaxContext);
    model.fit = estimate();
    model.isAutoContext = false;
  } else if (profile) {
    model.isAutoContext = true;
    // Without a usable limit the estimator picks the context, and its cache type and fit are taken
    // along with it, so that the three belong together.
    if (const auto chosen = FitKit::FitEstimator::autoContext(*profile, hw, engine, 0, 0, 1)) {
      model.contextTokens = chosen->contextTokens;
      model.kvQuant = chosen->kvQuant;
      model.fit = chosen->result;
    } else {
      model.contextTokens = std::min(profile->maxContext.value_or(HelperModels::helperUnknownContext),
                                     FitKit::FitEstimator::contextCandidates.front());
      model.fit = estimate();
    }
  } else {
    // Without a memory profile no fit is set, and loadHelperModel() then skips its memory check.
    if (C > 0) {
      model.contextTokens = std::min(C, HelperModels::helperMaxContext);
    } else {
      model.contextTokens = info.contextLength && *info.contextLength > 0
                                ? std::min(*info.contextLength, HelperModels::helperUnknownContext)
                                : HelperModels::helperUnknownContext;
    }
    model.isAutoContext = C == 0;
  }
  return model;
}

// The helper models are reached only while the state that owns them lives.
conc::Task<LoadedModel> runHelperLoad(std::weak_ptr<AppState> weak, HelperModels& helpers, LocalModel model) {
  // The strong pointer stays in the coroutine frame until the load ends, which keeps the `helpers`
  // reference valid. If the state is already gone when the task starts, the load ends as
  // cancelled.
  const auto self = weak.lock();
  if (!self) throw conc::CancellationError();
  auto loading = helpers.loadHelperModel(std::move(model));
  co_return co_await std::move(loading);
}

}  // namespace

// The on-device model is offered by default only when it can be used now and no library model
// comes from a catalogue entry with the helper role. Without a catalogue the set stays empty, and
// availability alone decides.
bool HelperModels::appleModelIsDefaultHelper() const {
  if (!state_.appleModel) return false;
  if (std::holds_alternative<Unavailable>(state_.appleModel())) return false;
  std::set<std::string> helperIDs;
  if (const auto& catalogue = state_.downloads.catalogue().catalogue) {
    for (const auto& model : catalogue->models) {
      if (model.roles && std::ranges::find(*model.roles, "helper") != model.roles->end()) helperIDs.insert(model.id);
    }
  }
  for (const auto& model : state_.models.libraryModels()) {
    if (model.catalogueModelID && helperIDs.contains(*model.catalogueModelID)) return false;
  }
  return true;
}

// Tries the job's candidates in order and stops at the first that serves, collecting the reasons
// of those that didn't. A helper returned here is already counted as in use, so the caller must
// hand it to releaseHelper() once.
conc::Task<std::optional<HelperModel>> HelperModels::chooseHelperModel(ModelJob job,
                                                                       std::optional<std::string> preferring) {
  // Holds the state alive across the awaits below, since this object reaches everything through a
  // plain reference to it.
  const auto self = state_.shared_from_this();
  const auto& defaults = state_.settings().modelDefaults();
  auto candidates = defaults.candidates(
      job, appleModelIsDefaultHelper() ? std::optional(ModelChoice::appleFoundation()) : std::nullopt);
  if (preferring) {
    if (const auto preferred = preferredLibraryModel(*preferring)) {
      const auto choice = ModelChoice::library(preferred->id);
      // The preferred model is tried first; a later copy of it is skipped.
      std::erase(candidates, choice);
      candidates.insert(candidates.begin(), choice);
    }
  }
  // The on-device model's refusal is reported only if the person chose it, for this job or as the
  // general helper; as a mere default it is passed over silently.
  const bool appleChosen = defaults.choice(job) == ModelChoice::appleFoundation() ||
                           defaults.choice(ModelJob::helper) == ModelChoice::appleFoundation();

  std::vector<std::string> reasons;
  std::optional<HelperModel> found;
  std::size_t servedIndex = 0;
  for (std::size_t i = 0; i < candidates.size() && !found; ++i) {
    const auto& choice = candidates[i];
    switch (choice.kind) {
      case ModelChoice::Kind::library: {
        auto trying = libraryHelper(choice.id);
        auto outcome = co_await std::move(trying);
        if (auto* helper = std::get_if<HelperModel>(&outcome)) {
          found = std::move(*helper);
        } else {
          reasons.push_back(std::get<std::string>(outcome));
        }
        break;
      }
      // Without a loaded chat model this leaves `found` empty and adds no reason, and the loop
      // goes on.
      case ModelChoice::Kind::sameAsChat: found = chatModelAsHelper(); break;
      case ModelChoice::Kind::appleFoundation: {
        const auto result =
            state_.appleModel ? state_.appleModel() : AppState::AppleModelResult(Unavailable::systemTooOld);
        if (const auto* engine = std::get_if<std::shared_ptr<EngineKit::ChatEngine>>(&result)) {
          found = HelperModel{*engine, std::string(EngineKit::AppleFoundationEngine::modelID),
                              std::string(EngineKit::AppleFoundationEngine::displayName), false, std::nullopt};
        } else if (appleChosen) {
          reasons.push_back(appleReason(std::get<Unavailable>(result)));
        }
        break;
      }
    }
    if (found) servedIndex = i;
  }

  std::optional<std::string> note;
  // The first candidate serving needs no note. If it failed with "X could not be loaded" and the
  // chat model served second, the note reads "X could not be loaded, so the chat's model was
  // used." Reasons therefore carry no full stop of their own.
  if (found && servedIndex > 0 && !reasons.empty()) {
    note = found->isChatModel ? reasons.front() + ", so the chat's model was used."
                              : reasons.front() + ", so " + found->name + " was used.";
  } else if (!found && !reasons.empty()) {
    note = reasons.front() + ", and no other model could do it.";
  }
  // Set on every run, so a choice that went well clears the note of an earlier job.
  state_.helpers.helperFallbackNote.set(std::move(note));
  co_return found;
}

// Gives a model only for a single clear match among those whose files can be reached; otherwise
// the job's usual order stands.
std::optional<LocalModel> HelperModels::preferredLibraryModel(const std::string& reference) const {
  std::vector<LocalModel> usable;
  std::vector<std::vector<std::string>> names;
  for (const auto& model : state_.models.libraryModels()) {
    if (!available(model)) continue;
    // Both lists grow together, after the same availability check, so a match index fits either
    // one.
    names.push_back({model.displayName, model.id, model.id, model.hfRepo.value_or("")});
    usable.push_back(model);
  }
  const auto match = AgentKit::AgentModelMatch::match(reference, names);
  if (match.kind != AgentKit::AgentModelMatch::Kind::one) return std::nullopt;
  return usable[match.indices.front()];
}

// Returns either a counted helper or the reason for the note, so an ordinary refusal doesn't stop
// chooseHelperModel() from trying the next candidate.
conc::Task<std::variant<HelperModel, std::string>> HelperModels::libraryHelper(std::string id) {
  const auto self = state_.shared_from_this();
  std::optional<LocalModel> model;
  for (const auto& m : state_.models.libraryModels()) {
    if (m.id == id) model = m;
  }
  if (!model || !model->capabilities.chat || model->capabilities.embeddings || model->capabilities.rerank) {
    co_return std::string("The helper model is no longer installed");
  }
  const std::string name = model->displayName;
  if (!available(*model)) {
    co_return name + " is not available (its files are missing or on a disconnected drive)";
  }
  // Checked before the chat model is asked for, so a model that is already loaded can help even
  // when no chat model is.
  for (const auto& loaded : state_.models.loadedModels()) {
    if (loaded.request.modelID == OrvaneModelID(id)) co_return helperModel(loaded, name);
  }
  const auto chat = state_.loadedChatModel();
  if (!chat) co_return std::string("No chat model is loaded");
  // Records which model is the chat's before loadHelperModel() adds another one to the loaded
  // models.
  if (!state_.models.chatModelID()) state_.models.chatModelID.set(chat->request.modelID);

  const OrvaneModelID key(id);
  std::optional<conc::TaskHandle<LoadedModel>> load;
  bool started = false;
  // Jobs that want the same model share one load instead of starting a second. There is no await
  // between this lookup and the insert below, so no other job on the same executor can slip in
  // between.
  if (const auto running = state_.tasks.helperLoads.find(key); running != state_.tasks.helperLoads.end()) {
    load = running->second;
  } else {
    load = conc::spawn(state_.services().mainExecutor, runHelperLoad(state_.weak_from_this(), *this, *model));
    state_.tasks.helperLoads.insert_or_assign(key, *load);
    started = true;
  }
  std::optional<LoadedModel> loaded;
  std::exception_ptr failure;
  try {
    loaded = co_await *load;
  } catch (...) {
    // The failure is kept rather than handled at once, so the entry below is removed on success
    // and failure alike.
    failure = std::current_exception();
  }
  // Only the job that started the load removes it; one that merely joined could otherwise erase a
  // newer load under the same id.
  if (started) state_.tasks.helperLoads.erase(key);
  if (loaded) {
    state_.helpers.helperModelsLoaded.insert(loaded->request.modelID);
    co_return helperModel(*loaded, name);
  }
  try {
    // A HelperUnavailable brings its own sentence for the person. Anything else, cancellation
    // included, goes to the log and becomes the general text below.
    std::rethrow_exception(failure);
  } catch (const HelperUnavailable& refused) {
    co_return refused.text;
  } catch (...) {
    if (const auto& log = state_.services().log) log->error("helper model load failed: " + describeFailure(failure));
  }
  co_return name + " could not be loaded";
}

HelperModel HelperModels::helperModel(const LoadedModel& loaded, std::string name) {
  const OrvaneModelID id = loaded.request.modelID;
  // Counts one more use, starting from zero for a new id. Each helper made here needs its own
  // releaseHelper(), or the count never returns to zero.
  state_.helpers.helperModelsInUse[id] += 1;
  const auto chat = state_.loadedChatModel();
  return HelperModel{std::make_shared<EngineKit::EngineClient>(loaded), loaded.modelID().rawValue(), std::move(name),
                     chat && chat->request.modelID == id, id};
}

std::optional<HelperModel> HelperModels::chatModelAsHelper() {
  const auto chat = state_.loadedChatModel();
  if (!chat) return std::nullopt;
  // An on-device chat model isn't counted and gets no localID, which makes releaseHelper() return
  // at once for it.
  if (!chat->isAppleFoundation) state_.helpers.helperModelsInUse[chat->request.modelID] += 1;
  return HelperModel{loading_.chatEngine(*chat), chat->modelID().rawValue(),
                     state_.modelDisplayName(chat->request.modelID), true,
                     chat->isAppleFoundation ? std::nullopt : std::optional(chat->request.modelID)};
}

// Inspects the files, checks memory, loads, sets the idle keep-alive and then lists the model as
// loaded. Expected refusals are thrown as HelperUnavailable, whose text libraryHelper() passes on.
conc::Task<LoadedModel> HelperModels::loadHelperModel(LocalModel model) {
  const auto self = state_.shared_from_this();
  const std::string name = model.displayName;
  auto reading = ModelFileInfo::inspect(model.rootPath, model.format);
  const ModelFileInfo info = co_await std::move(reading);
  const auto hw = hardwareOf(state_);
  InspectedModel inspected = helperInspection(info, hw);
  inspected.libraryID = model.id;

  // The check weighs the helper against all the models loaded now, and is possible only when the
  // inspection produced a fit.
  if (inspected.fit) {
    auto checking = fitsBesideLoaded(state_.models.loadedModels(), *inspected.fit, hw);
    if (!co_await std::move(checking))
      throw HelperUnavailable(name + " does not fit in memory next to the chat's model");
  }
  const auto engine = state_.services().engine;
  if (!engine) throw HelperUnavailable(name + " could not be loaded");

  EngineKit::LoadRequest request = loading_.finalizeLoadRequest(inspected.loadRequest());
  // Cleared after finalizeLoadRequest(), so a draft model or prompt cache folder is dropped even
  // if that step filled it in.
  request.draftModelURL = std::nullopt;
  request.promptCacheDirectory = std::nullopt;
  auto loading = engine->load(std::move(request));
  LoadedModel loaded = co_await std::move(loading);
  auto keeping = engine->setKeepAlive(helperKeepAliveValue(), loaded.request.modelID);
  co_await std::move(keeping);
  loading_.addLoadedModel(loaded);
  co_return loaded;
}

void HelperModels::releaseHelper(const HelperModel& helper) {
  if (!helper.localID) return;
  const OrvaneModelID id = *helper.localID;
  const auto entry = state_.helpers.helperModelsInUse.find(id);
  // A missing entry counts as one use, so the release then acts as the last. With two uses, the
  // first release stores 1 and the second erases the entry.
  const int n = entry == state_.helpers.helperModelsInUse.end() ? 1 : entry->second;
  if (n - 1 < 1) {
    state_.helpers.helperModelsInUse.erase(id);
  } else {
    state_.helpers.helperModelsInUse[id] = n - 1;
  }
  const auto engine = state_.services().engine;
  // The idle keep-alive is set again only when the last user is done, and not for the chat model,
  // whose keep-alive isn't the helpers' to change. This function is no coroutine, so the call is
  // spawned rather than awaited.
  if (n <= 1 && !helper.isChatModel && engine) {
    conc::spawn(state_.services().mainExecutor, engine->setKeepAlive(helperKeepAliveValue(), id));
  }
}

namespace {

// Runs the job on the helper and gives the helper back; the job's failure.
conc::Task<std::exception_ptr> runAndGiveBack(HelperModels& helpers, const HelperModels::HelperJob& body,
                                              HelperModel helper) {
  // The failure is returned, not thrown, so the helper is given back on both paths and the caller
  // can await a retry, which C++ doesn't allow inside a catch handler.
  std::exception_ptr failure;
  try {
    auto running = body(helper);
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  helpers.releaseHelper(helper);
  co_return failure;
}

}  // namespace

// Returns false when no model could be found, true when the job is done, and throws the job's
// failure otherwise. The body may run twice, so it must tolerate a fresh start after a partial
// first run.
conc::Task<bool> HelperModels::withHelperModel(ModelJob job, std::optional<std::string> preferring, HelperJob body) {
  const auto self = state_.shared_from_this();
  auto choosing = chooseHelperModel(job, std::move(preferring));
  const auto helper = co_await std::move(choosing);
  if (!helper) co_return false;

  auto running = runAndGiveBack(*this, body, *helper);
  const std::exception_ptr failure = co_await std::move(running);
  if (!failure) co_return true;

  const bool retries = job == ModelJob::helper || job == ModelJob::compaction;
  // A retry needs a helper other than the chat model, a job of one of the two kinds above, and a
  // real failure: neither a cancellation error nor a task cancelled in the meantime.
  if (helper->isChatModel || isCancellation(failure) || !retries || co_await conc::isCancelled()) {
    std::rethrow_exception(failure);
  }
  // This takes a new use of the chat model, which the second runAndGiveBack() returns; the failed
  // helper has already been given back.
  const auto chat = chatModelAsHelper();
  if (!chat) std::rethrow_exception(failure);
  const std::string description = describeFailure(failure);
  if (const auto& log = state_.services().log) log->error("helper model " + helper->name + " failed: " + description);
  // Replaces the note chooseHelperModel() left, since the helper it named didn't finish the job.
  state_.helpers.helperFallbackNote.set(helper->name + " could not do it, so the chat's model was used.");

  auto again = runAndGiveBack(*this, body, *chat);
  // If the chat model fails too, its failure is the one thrown; the first one is left only in the
  // log.
  if (const std::exception_ptr second = co_await std::move(again)) std::rethrow_exception(second);
  co_return true;
}

}  // namespace Orvane
