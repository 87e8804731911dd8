// Turning a wish to load a model (a library model picked in the views, or the
// model shown in the inspector) into a load request: the file's facts, the
// context, cache type and fit for this machine, the load sheet in power mode,
// and the load options chosen or remembered per model.
#include <algorithm>
#include <exception>

#include <FitKit/FitEstimator.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/UserFacingErrors.hpp>

namespace Orvane {

using EngineKit::LoadRequest;
using OrvaneCore::EngineID;
using OrvaneCore::ModelFormat;
using OrvaneCore::UserFacingError;
using StorageKit::LocalModel;

namespace {

// Used when the launch found no hardware facts.
const HardwareKit::HardwareSnapshot& hardwareOrDefault(const std::shared_ptr<const HardwareKit::HardwareSnapshot>& hw) {
  // The fallback is static, so the returned reference stays valid after the call. Otherwise it
  // points into the shared snapshot and is good only while someone still owns that.
  static const HardwareKit::HardwareSnapshot none{};
  return hw ? *hw : none;
}

// Every format other than MLX is treated as a llama.cpp model.
EngineID engineKindOfFormat(ModelFormat format) {
  return format == ModelFormat::mlx ? EngineID::mlx : EngineID::llamaCpp;
}

bool inPowerMode(const AppSettings& settings) { return settings.mode() == AppMode::power; }

// What happens once a library model's file has been read.
enum class AfterInspection { load, showSheet };

// The coroutine owns the root state and a copy of the model, because the caller's reference may be
// gone by the time the file has been read. Nothing is published until the reading succeeds; a
// failure only sets the error status.
conc::Task<void> inspectLibraryModel(std::shared_ptr<AppState> self, LoadRoad& road, LocalModel model,
                                     AfterInspection next, bool showsChat) {
  ModelFileInfo info;
  try {
    info = co_await ModelFileInfo::inspect(model.rootPath, model.format);
  } catch (...) {
    self->status.status.set(StatusItem::error(userFacingError(std::current_exception())));
    co_return;
  }
  InspectedModel inspected = road.inspect(info);
  // `inspect` sees just the file's facts, so the library id is added here, before the model is
  // published.
  inspected.libraryID = model.id;
  self->models.inspected.set(inspected);
  // Clears an error left by an earlier attempt; another status, such as a running load, stays.
  if (const auto& current = self->status.status(); current && current->isError()) self->status.status.set(std::nullopt);

  if (next == AfterInspection::showSheet) {
    road.showLoadSheet(inspected, model.displayName, showsChat);
    co_return;
  }
  const auto& remembered = road.loadOptionsStore().options;
  const auto found = remembered.find(model.id);
  // Remembered options apply in power mode only. In the other case the plain request is loaded
  // with `asIs` false, so it is completed from the settings.
  if (inPowerMode(self->settings()) && found != remembered.end()) {
    const LoadOptions options = found->second;
    auto [applied, request] = road.makeLoadRequest(inspected, options);
    // The inspected model is replaced by the one with the options applied, so that the inspector
    // and the request agree.
    self->models.inspected.set(applied);
    self->models.chosenLoadOptions[OrvaneCore::OrvaneModelID(applied.modelKey())] = options;
    // Temperature, top-p and reply length are written into the settings themselves, so loading
    // this model changes them for whatever reads the settings next.
    self->settings().temperature.set(options.temperature);
    self->settings().topP.set(options.topP);
    self->settings().maxReplyTokens.set(options.maxReplyTokens);
    road.load(std::move(request), model.displayName, true);
    co_return;
  }
  road.load(inspected.loadRequest(), model.displayName, false);
}

}  // namespace

// Works out context, cache type and fit without reading the file again or changing any state. A
// context setting of 0 means automatic. The cache type from the settings wins over the default for
// this hardware and engine.
InspectedModel LoadRoad::inspect(const ModelFileInfo& info) const {
  const AppSettings& s = state_.settings();
  const auto& hw = hardwareOrDefault(state_.hardware());
  const std::int64_t C = s.effectiveContextTokens();
  const std::optional<OrvaneCore::KVQuant> K = s.effectiveKVQuant();
  const EngineID kind = engineKindOfFormat(info.format);

  InspectedModel model;
  model.info = info;
  model.kvQuant = K ? *K : FitKit::FitEstimator::defaultKVQuant(hw, kind);
  model.parallelSlots = 1;
  // Reads the context and cache type from `model` at the time of the call, so both must be set
  // before it is used.
  const auto estimate = [&](const FitKit::ModelMemoryProfile& profile) {
    FitKit::FitRequest request;
    request.profile = profile;
    request.contextTokens = model.contextTokens;
    request.kvCacheQuant = model.kvQuant;
    request.engine = kind;
    request.hardware = hw;
    return FitKit::FitEstimator::estimate(request);
  };

  // Without a memory profile no fit is estimated. A context from the settings is taken uncapped;
  // the automatic one is at most 4096, so a file length of 2048 gives 2048, while 8192 or an
  // unknown length gives 4096.
  if (!info.memoryProfile) {
    if (C > 0) {
      model.contextTokens = C;
    } else {
      model.contextTokens = info.contextLength && *info.contextLength <= 4095 ? *info.contextLength : 4096;
    }
    model.isAutoContext = C == 0;
    return model;
  }
  const auto& profile = *info.memoryProfile;
  if (C > 0) {
    // The model's own maximum caps the setting: 32768 asked of a model that allows 8192 gives
    // 8192.
    model.contextTokens = profile.maxContext ? std::min(C, *profile.maxContext) : C;
    model.fit = estimate(profile);
    model.isAutoContext = false;
    return model;
  }
  model.isAutoContext = true;
  // The automatic choice picks context and cache type together, so it is tried only when the
  // settings do not fix the type. If it finds nothing, the code below takes the first candidate
  // context, capped by the model's maximum or by 4096 when that is unknown.
  if (!K) {
    if (const auto chosen = FitKit::FitEstimator::autoContext(profile, hw, kind, 0, 0, 1)) {
      model.contextTokens = chosen->contextTokens;
      model.kvQuant = chosen->kvQuant;
      model.fit = chosen->result;
      return model;
    }
  }
  model.contextTokens = std::min(profile.maxContext.value_or(4096), FitKit::FitEstimator::contextCandidates.front());
  model.fit = estimate(profile);
  return model;
}

// Runs the kept file facts through `inspect` again with the settings as they are now. The library
// id has to be carried over by hand, since `inspect` leaves it unset.
void LoadRoad::reinspect() {
  const auto& current = state_.models.inspected();
  if (!current) return;
  InspectedModel again = inspect(current->info);
  again.libraryID = current->libraryID;
  state_.models.inspected.set(std::move(again));
}

void LoadRoad::loadModel(const LocalModel& model) {
  // A model whose files are missing is reported at once and no task is started.
  const auto availability = StorageKit::ModelLibrary::availability(model);
  if (availability.missing) {
    state_.status.status.set(StatusItem::error(UserFacingError::modelMissing(availability.missing->message())));
    return;
  }
  conc::spawn(state_.mainExecutor(),
              inspectLibraryModel(state_.shared_from_this(), *this, model, AfterInspection::load, false));
}

void LoadRoad::requestLoad(const LocalModel& model, bool showsChat) {
  // Embedding and rerank models skip the sheet even in power mode. On this path the screen is
  // cleared right away; with the sheet, that waits until the load is confirmed.
  if (!inPowerMode(state_.settings()) || model.capabilities.embeddings || model.capabilities.rerank) {
    loadModel(model);
    if (showsChat) state_.chats.screen.set(std::nullopt);
    return;
  }
  const auto availability = StorageKit::ModelLibrary::availability(model);
  if (availability.missing) {
    state_.status.status.set(StatusItem::error(UserFacingError::modelMissing(availability.missing->message())));
    return;
  }
  conc::spawn(state_.mainExecutor(),
              inspectLibraryModel(state_.shared_from_this(), *this, model, AfterInspection::showSheet, showsChat));
}

// Only prepares the sheet; the load starts in `confirmPendingLoad`. Options saved on disk come
// first, then those chosen earlier in this run, then the defaults, and only the saved ones mark
// the sheet as remembered.
void LoadRoad::showLoadSheet(const InspectedModel& model, std::string name, bool showsChat) {
  const std::string key = model.modelKey();
  const auto& remembered = loadOptionsStore().options;
  PendingModelLoad pending;
  pending.model = model;
  pending.name = std::move(name);
  pending.showsChat = showsChat;
  if (const auto found = remembered.find(key); found != remembered.end()) {
    pending.options = found->second;
    pending.isRemembered = true;
  } else if (const auto chosen = state_.models.chosenLoadOptions.find(OrvaneCore::OrvaneModelID(key));
             chosen != state_.models.chosenLoadOptions.end()) {
    pending.options = chosen->second;
  } else {
    pending.options = defaultLoadOptions(model);
  }
  state_.models.pendingLoad.set(std::move(pending));
}

LoadOptions LoadRoad::defaultLoadOptions(const InspectedModel& model) const {
  const AppSettings& s = state_.settings();
  const bool power = inPowerMode(s);
  const std::int64_t context = s.effectiveContextTokens();
  const auto tuning = s.llamaTuning();
  LoadOptions o;
  // The smaller of the model's length and the setting: 8192 against 32768 gives 8192. A setting of
  // 0 stays 0, because no length is below it, and so keeps its automatic meaning.
  o.contextTokens =
      model.info.contextLength && *model.info.contextLength < context ? *model.info.contextLength : context;
  o.kvQuant = s.effectiveKVQuant();
  // Zero layers is a real choice, nothing on the GPU, and differs from no value, which leaves the
  // number open.
  o.gpuLayers = power && s.engineCPUOnly() ? std::optional<std::int64_t>(0) : std::nullopt;
  o.flashAttention = true;
  o.cacheReuse = s.effectiveCacheReuse().value_or(0);
  o.cpuMoELayers = 0;
  o.threads = tuning && tuning->threads ? *tuning->threads : 0;
  o.batchSize = tuning && tuning->batchSize ? *tuning->batchSize : 0;
  o.lockMemory = power && s.engineLockMemory();
  o.projector = "";
  o.draft = "off";
  o.temperature = s.effectiveTemperature();
  o.topP = s.effectiveTopP().value_or(1.0);
  o.maxReplyTokens = s.effectiveMaxReplyTokens().value_or(0);
  return o;
}

// Works on a copy, so the options passed in keep their values for the store and the next sheet.
// The request is built from the applied model, which is why the two are returned together and
// should be used together.
std::pair<InspectedModel, LoadRequest> LoadRoad::makeLoadRequest(const InspectedModel& model,
                                                                 const LoadOptions& options) const {
  // Draft models, CPU expert layers, threads and batch sizes are kept in the
  // options but not applied to loads.
  LoadOptions working = options;
  working.cpuMoELayers = 0;
  working.threads = 0;
  working.batchSize = 0;
  working.draft = "off";
  InspectedModel applied = working.inspected(model, hardwareOrDefault(state_.hardware()));
  LoadRequest request = working.loadRequest(applied);
  // A prompt cache folder is set only for an MLX model that is neither embedder nor reranker, with
  // cache reuse on and an engine known to support the folder. An engine without a capabilities
  // entry counts as not supporting it.
  if (!request.isEmbeddingOrRerank() && request.format == ModelFormat::mlx && working.cacheReuse > 0) {
    const auto& capabilities = state_.models.engineCapabilities();
    const auto mlx = capabilities.find(EngineID::mlx);
    if (mlx != capabilities.end() && mlx->second.contains(EngineKit::EngineCapabilities::promptCacheDirectory)) {
      request.promptCacheDirectory = state_.locations().promptCache();
    }
  }
  request.draftModelURL = std::nullopt;
  return {std::move(applied), std::move(request)};
}

void LoadRoad::confirmPendingLoad(const LoadOptions& options, bool remember) {
  if (!state_.models.pendingLoad()) return;
  // Copied and then cleared before anything else happens, so a second confirmation finds nothing
  // pending and returns.
  const PendingModelLoad pending = *state_.models.pendingLoad();
  state_.models.pendingLoad.set(std::nullopt);
  const std::string key = pending.model.modelKey();
  auto& store = loadOptionsStore();
  if (remember) {
    store.options[key] = options;
  } else {
    // Confirming without remembering also forgets options saved earlier for this model.
    store.options.erase(key);
  }
  try {
    store.save(state_.loadOptionsURL());
  } catch (const std::exception&) {
    // The options stay in memory for this run.
  }
  if (pending.showsChat) state_.chats.screen.set(std::nullopt);
  auto [applied, request] = makeLoadRequest(pending.model, options);
  state_.models.inspected.set(applied);
  state_.models.chosenLoadOptions[OrvaneCore::OrvaneModelID(applied.modelKey())] = options;
  state_.settings().temperature.set(options.temperature);
  state_.settings().topP.set(options.topP);
  state_.settings().maxReplyTokens.set(options.maxReplyTokens);
  load(std::move(request), pending.name, true);
}

void LoadRoad::loadInspected() {
  if (!state_.models.inspected()) return;
  const InspectedModel inspected = *state_.models.inspected();
  const auto chosen = state_.models.chosenLoadOptions.find(OrvaneCore::OrvaneModelID(inspected.modelKey()));
  if (inPowerMode(state_.settings()) && chosen != state_.models.chosenLoadOptions.end()) {
    // Copied, because the same map is written to below, possibly under another key if applying the
    // options changes it.
    const LoadOptions options = chosen->second;
    auto [applied, request] = makeLoadRequest(inspected, options);
    state_.models.inspected.set(applied);
    state_.models.chosenLoadOptions[OrvaneCore::OrvaneModelID(applied.modelKey())] = options;
    state_.settings().temperature.set(options.temperature);
    state_.settings().topP.set(options.topP);
    state_.settings().maxReplyTokens.set(options.maxReplyTokens);
    load(std::move(request), inspectedName(applied), true);
    return;
  }
  // Reached outside power mode or when no options were chosen in this run; the request is then
  // completed from the settings.
  load(inspected.loadRequest(), inspected.info.displayName, false);
}

void LoadRoad::requestLoadInspected() {
  if (!state_.models.inspected()) return;
  const InspectedModel inspected = *state_.models.inspected();
  // Follows the same rule as `requestLoad`: the sheet is for chat models in power mode, and the
  // rest load directly.
  if (!inPowerMode(state_.settings()) || inspected.info.isEmbedder || inspected.info.isRerankModel) {
    load(inspected.loadRequest(), inspected.info.displayName, false);
    return;
  }
  showLoadSheet(inspected, inspectedName(inspected), false);
}

std::string LoadRoad::inspectedName(const InspectedModel& model) const {
  if (const auto library = state_.libraryModel(model.modelKey())) return library->displayName;
  return model.info.displayName;
}

// MLX models get candidates only if their engine is known to support draft models. GGUF models
// need no such check, and other formats get none.
std::vector<LocalModel> LoadRoad::draftCandidates(const InspectedModel& model) const {
  const auto format = model.info.format;
  if (format == ModelFormat::mlx) {
    const auto& capabilities = state_.models.engineCapabilities();
    const auto mlx = capabilities.find(EngineID::mlx);
    if (mlx == capabilities.end() || !mlx->second.contains(EngineKit::EngineCapabilities::draftModel)) return {};
  } else if (format != ModelFormat::gguf) {
    return {};
  }
  const std::string key = model.modelKey();
  std::vector<LocalModel> out;
  for (const auto& candidate : state_.models.libraryModels()) {
    if (candidate.format != format || candidate.capabilities.embeddings || candidate.capabilities.rerank) continue;
    // A draft may be at most half the size of the model's weights: for 8 GB, a 4 GB candidate
    // passes and a 5 GB one does not. The model itself is left out by its key.
    if (candidate.id == key || 2 * candidate.sizeBytes > model.info.weightsBytes) continue;
    if (!StorageKit::ModelLibrary::availability(candidate).isAvailable()) continue;
    out.push_back(candidate);
  }
  // Smallest first; candidates of equal size keep their library order.
  std::ranges::stable_sort(out, {}, &LocalModel::sizeBytes);
  return out;
}

}  // namespace Orvane
