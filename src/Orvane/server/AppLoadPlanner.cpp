/*
 * Decides how a local model is loaded and estimates how it fits the hardware. `plan` reads the
 * model file, takes a copy of the defaults, and settles engine, slots, cache quantisation and
 * context before it builds the request. It also caches the memory profile by path, which `fit`
 * uses later for a model that is loaded. Defaults and profiles have a mutex each, and neither is
 * held during a file read or an estimate.
 */
#include <Orvane/server/AppLoadPlanner.hpp>

#include <algorithm>

#include <FitKit/FitEstimator.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/LoadOptions.hpp>
#include <Orvane/state/ModelFileInfo.hpp>

namespace Orvane {

using OrvaneCore::EngineID;
using OrvaneCore::ModelFormat;

namespace {

FitKit::FitRequest fitRequest(const FitKit::ModelMemoryProfile& profile, std::int64_t context, OrvaneCore::KVQuant kv,
                              EngineID engine, const HardwareKit::HardwareSnapshot& hardware, std::int64_t slots) {
  FitKit::FitRequest request;
  request.profile = profile;
  request.contextTokens = context;
  request.kvCacheQuant = kv;
  request.engine = engine;
  request.hardware = hardware;
  // With zero here the estimate looks at this model alone, as if no other were loaded.
  request.alreadyLoadedBytes = 0;
  request.parallelSlots = slots;
  request.expectedImages = 0;
  request.cpuMoELayers = 0;
  return request;
}

}  // namespace

AppLoadPlanner::Defaults AppLoadPlanner::Defaults::from(const AppSettings& settings) {
  // The values are positional and must keep the order of the fields in `Defaults`.
  return Defaults{settings.effectiveContextTokens(), settings.effectiveKVQuant(), settings.apiServerParallelSlots(),
                  settings.llamaTuning()};
}

AppLoadPlanner::AppLoadPlanner(HardwareKit::HardwareSnapshot snapshot, Defaults defaults)
    : snapshot_(std::move(snapshot)), defaults_(std::move(defaults)) {}

void AppLoadPlanner::setDefaults(Defaults defaults) {
  std::lock_guard lock(defaultsMutex_);
  defaults_ = std::move(defaults);
}

AppLoadPlanner::Defaults AppLoadPlanner::defaults() const {
  std::lock_guard lock(defaultsMutex_);
  return defaults_;
}

void AppLoadPlanner::storeProfile(const std::filesystem::path& url, const FitKit::ModelMemoryProfile& profile) {
  std::lock_guard lock(profilesMutex_);
  // Replaces an earlier profile, so planning again after the file has changed refreshes the cache.
  profiles_.insert_or_assign(url, profile);
}

std::optional<FitKit::ModelMemoryProfile> AppLoadPlanner::cachedProfile(const std::filesystem::path& url) const {
  std::lock_guard lock(profilesMutex_);
  const auto found = profiles_.find(url);
  if (found == profiles_.end()) return std::nullopt;
  // Returns a copy, since another thread may replace the entry once the lock is released.
  return found->second;
}

APIServerKit::LoadPlan AppLoadPlanner::plan(const StorageKit::LocalModel& model) {
  const std::filesystem::path url(model.rootPath);
  // Outside both locks: reading a large file must not hold up other plans.
  const ModelFileInfo info = ModelFileInfo::read(url, model.format);
  if (info.memoryProfile) storeProfile(url, *info.memoryProfile);
  // One copy for the whole plan, so its values belong together even if `setDefaults` runs
  // meanwhile.
  const Defaults d = defaults();

  const bool isMLX = info.format == ModelFormat::mlx;
  const EngineID engine = isMLX ? EngineID::mlx : EngineID::llamaCpp;
  // MLX gets one slot whatever the setting says; otherwise 0 becomes 1 and 4 stays 4.
  const std::int64_t slots = isMLX ? 1 : std::max<std::int64_t>(d.parallelSlots, 1);
  // A quantisation set in the defaults wins. The computed one is provisional, as the automatic
  // choice below may replace it.
  OrvaneCore::KVQuant kv = d.kvQuant ? *d.kvQuant : FitKit::FitEstimator::defaultKVQuant(snapshot_, engine);

  std::int64_t context = 0;
  std::optional<FitKit::FitResult> fit;
  const auto& profile = info.memoryProfile;
  // Without a profile no estimate is possible and `fit` stays empty. A set context is used as it
  // is; otherwise the file's own length counts only if it is below the fallback.
  if (!profile) {
    if (d.context > 0) {
      context = d.context;
    } else if (info.contextLength && *info.contextLength < fallbackContextTokens) {
      context = *info.contextLength;
    } else {
      context = fallbackContextTokens;
    }
  } else if (d.context > 0) {
    context = d.context;
    // A set context of 32768 for a model with a maximum of 8192 becomes 8192, before the estimate
    // is made.
    if (profile->maxContext && *profile->maxContext < context) context = *profile->maxContext;
    fit = FitKit::FitEstimator::estimate(fitRequest(*profile, context, kv, engine, snapshot_, slots));
  } else {
    std::optional<FitKit::FitEstimator::AutoContext> automatic;
    // Picks context and quantisation together, so it is asked only when the quantisation isn't
    // fixed.
    if (!d.kvQuant) automatic = FitKit::FitEstimator::autoContext(*profile, snapshot_, engine, 0, 0, slots);
    if (automatic) {
      context = automatic->contextTokens;
      kv = automatic->kvQuant;
      fit = automatic->result;
    } else {
      // Reached with a fixed quantisation or when no automatic choice was found; `kv` keeps its
      // value from above.
      context =
          std::min(profile->maxContext.value_or(fallbackContextTokens), FitKit::FitEstimator::contextCandidates[0]);
      fit = FitKit::FitEstimator::estimate(fitRequest(*profile, context, kv, engine, snapshot_, slots));
    }
  }

  // The arguments are positional. A rerank model that also counts as an embedder is passed as a
  // reranker only.
  EngineKit::LoadRequest request(OrvaneCore::OrvaneModelID(model.id), url, info.format, info.mmprojURL, context, kv, 99,
                                 slots, true, info.isEmbedder && !info.isRerankModel, std::nullopt, info.isRerankModel,
                                 std::nullopt, std::nullopt, std::nullopt);
  if (!isMLX) request.tuning = d.tuning;
  return APIServerKit::LoadPlan{std::move(request), std::move(fit)};
}

std::optional<FitKit::FitResult> AppLoadPlanner::fit(const EngineKit::LoadedModel& model) {
  const EngineKit::LoadRequest& request = model.request;
  // Uses the context, quantisation and slots the model was loaded with, not the present defaults.
  // Only a profile that was found is cached, so a failed read is tried again at the next call.
  auto profile = cachedProfile(request.modelURL);
  if (!profile) {
    try {
      profile = ModelFileInfo::read(request.modelURL, request.format).memoryProfile;
    } catch (...) {
      return std::nullopt;  // an estimate is optional; a file that cannot be read gives none
    }
    if (!profile) return std::nullopt;
    storeProfile(request.modelURL, *profile);
  }
  return FitKit::FitEstimator::estimate(
      fitRequest(*profile, request.contextLength, request.kvQuant, model.engine.id, snapshot_, request.parallelSlots));
}

}  // namespace Orvane
