/*
 * Judges how a catalogue variant would run on given hardware before it is downloaded. The model
 * and variant first become a memory profile, taken from the architecture record or, without one,
 * guessed from size and parameter count. FitEstimator then judges the profile, either at an
 * automatically chosen context or at the caller's options. Both routes end in finish, which adds
 * the speed hint and carries along whether the profile was a guess.
 */
#include <CatalogKit/CatalogueFit.hpp>

#include <algorithm>
#include <cmath>

#include <FitKit/FitEstimator.hpp>
#include <FitKit/SpeedHint.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

namespace CatalogKit {

namespace {

using FitKit::ModelMemoryProfile;
using OrvaneCore::EngineID;

double paramsFromWeights(std::uint64_t weightsBytes) {
  return std::max(static_cast<double>(weightsBytes) * 8 / ParametricProfile::bitsPerWeight / 1e9, 0.1);
}

// Projector and vision family of the variant, written into the profile.
void applyVision(ModelMemoryProfile& p, const CatalogueModel& m, const CatalogueVariant& v) {
  // An MLX variant reads images without a separate projector, so a listed one adds no bytes. A
  // llama.cpp variant needs the projector file, and without it gets no vision family even if the
  // model claims vision.
  const bool mlx = CatalogueFit::engine(v) == EngineID::mlx;
  p.hasVisionProjector = !mlx && v.mmproj.has_value();
  p.mmprojBytes = !mlx && v.mmproj ? v.mmproj->sizeBytes : 0;
  const bool readsImages = m.capabilities.vision && (mlx || v.mmproj.has_value());
  p.visionFamily.reset();
  if (readsImages) {
    std::optional<std::string_view> type;
    // The MLX model type is preferred whichever engine the variant uses; with neither name
    // recorded, the lookup receives an empty optional.
    if (m.architecture && m.architecture->mlxModelType) {
      type = *m.architecture->mlxModelType;
    } else if (m.architecture && m.architecture->ggufArch) {
      type = *m.architecture->ggufArch;
    }
    p.visionFamily = FitKit::visionFamily(type);
  }
}

PreDownloadFit finish(FitKit::FitResult result, std::int64_t context, OrvaneCore::KVQuant quant,
                      const ModelMemoryProfile& profile, bool rough, const HardwareKit::HardwareSnapshot& hardware) {
  PreDownloadFit f;
  // Must run before result is moved from, since it reads the breakdown.
  f.tokensPerSecond = FitKit::SpeedHint::estimate(profile, hardware, result.breakdown.cpuMoELayers);
  f.result = std::move(result);
  f.contextTokens = context;
  f.kvQuant = quant;
  f.isRoughEstimate = rough;
  return f;
}

}  // namespace

ModelMemoryProfile ParametricProfile::profile(std::uint64_t weightsBytes, std::optional<double> paramsB,
                                              std::optional<std::int64_t> maxContext) {
  const double p = paramsB ? *paramsB : paramsFromWeights(weightsBytes);
  // For 8 billion parameters, 24 × 8^0.3 is about 44.8, which rounds to 45 layers; at 1 billion or
  // fewer the minimum of 24 applies. Raising p to at least 0.1 keeps a negative count from turning
  // the power into NaN.
  const double layers = std::round(24 * std::pow(std::max(p, 0.1), 0.3));
  ModelMemoryProfile profile;
  profile.weightsBytes = weightsBytes;
  // Parameter counts beyond any real model keep the layer count defined.
  profile.layers =
      std::max<std::int64_t>(24, layers < 1e15 ? static_cast<std::int64_t>(layers) : 1'000'000'000'000'000);
  profile.kvHeads = 8;
  profile.headDim = 128;
  profile.totalParamsB = p;
  profile.maxContext = maxContext;
  return profile;
}

EngineID CatalogueFit::engine(const CatalogueVariant& variant) {
  return variant.engine == "mlx" ? EngineID::mlx : EngineID::llamaCpp;
}

std::pair<ModelMemoryProfile, bool> CatalogueFit::profile(const CatalogueModel& m, const CatalogueVariant& v) {
  const std::uint64_t w = v.effectiveWeightsBytes();
  if (!m.architecture) {
    // A stated parameter count wins over one derived from the weights.
    auto p = ParametricProfile::profile(w, m.paramsB ? *m.paramsB : paramsFromWeights(w), m.maxContext);
    applyVision(p, m, v);
    return {p, true};
  }
  const Architecture& a = *m.architecture;
  ModelMemoryProfile p;
  p.weightsBytes = w;
  p.layers = a.layers;
  p.kvHeads = a.kvHeads;
  p.headDim = a.headDim;
  p.totalParamsB = m.paramsB;
  p.moeActiveParamsB = a.moeActiveB;
  applyVision(p, m, v);
  p.maxContext = m.maxContext;
  // Both numbers must be present and positive; otherwise the profile carries no sliding window.
  if (a.slidingWindow && a.swaLayers && *a.slidingWindow > 0 && *a.swaLayers > 0)
    p.slidingWindow = FitKit::SlidingWindow{*a.slidingWindow, *a.swaLayers};
  p.moeExpertFraction = a.moeExpertFraction;
  p.kvLayers = a.kvLayers;
  // A negative count is treated as no recurrent layers.
  p.recurrentLayers = std::max<std::int64_t>(a.recurrentLayers.value_or(0), 0);
  p.recurrentStateBytes = a.recurrentStateBytes.value_or(0);
  p.swaKVHeads = a.swaKVHeads;
  p.swaHeadDim = a.swaHeadDim;
  return {p, false};
}

PreDownloadFit CatalogueFit::autoFit(const CatalogueModel& m, const CatalogueVariant& v,
                                     const HardwareKit::HardwareSnapshot& hardware, std::uint64_t alreadyLoadedBytes,
                                     std::int64_t expectedImages) {
  // The qualified call is needed because the binding named profile already hides the function in
  // its own initialiser.
  const auto [profile, rough] = CatalogueFit::profile(m, v);
  const EngineID g = engine(v);
  if (auto a = FitKit::FitEstimator::autoContext(profile, hardware, g, alreadyLoadedBytes, expectedImages, 1))
    return finish(std::move(a->result), a->contextTokens, a->kvQuant, profile, rough, hardware);
  // When autoContext returns nothing, the caller still gets a verdict, estimated at the smallest
  // of the model's default context, the first candidate and the model's maximum if known.
  std::int64_t context = std::min(m.defaultContext, FitKit::FitEstimator::contextCandidates.front());
  if (profile.maxContext && *profile.maxContext < context) context = *profile.maxContext;
  const auto quant = FitKit::FitEstimator::defaultKVQuant(hardware, g);
  auto result = FitKit::FitEstimator::estimate(
      FitKit::FitRequest{profile, context, quant, g, hardware, alreadyLoadedBytes, 1, expectedImages, 0});
  return finish(std::move(result), context, quant, profile, rough, hardware);
}

PreDownloadFit CatalogueFit::fit(const CatalogueModel& m, const CatalogueVariant& v,
                                 const HardwareKit::HardwareSnapshot& hardware, std::int64_t contextTokens,
                                 std::optional<OrvaneCore::KVQuant> kvQuant, std::uint64_t alreadyLoadedBytes,
                                 std::int64_t expectedImages, std::int64_t cpuMoELayers) {
  const auto [profile, rough] = CatalogueFit::profile(m, v);
  const EngineID g = engine(v);
  // A type given by the caller wins over the hardware's default.
  const auto quant = kvQuant.value_or(FitKit::FitEstimator::defaultKVQuant(hardware, g));
  auto result = FitKit::FitEstimator::estimate(FitKit::FitRequest{profile, contextTokens, quant, g, hardware,
                                                                  alreadyLoadedBytes, 1, expectedImages, cpuMoELayers});
  return finish(std::move(result), contextTokens, quant, profile, rough, hardware);
}

}  // namespace CatalogKit

// Combines the same five fields that the defaulted equality compares, so equal fits hash alike.
std::size_t std::hash<CatalogKit::PreDownloadFit>::operator()(const CatalogKit::PreDownloadFit& f) const noexcept {
  return OrvaneCore::hashFields(std::hash<FitKit::FitResult>{}(f.result), f.contextTokens, f.kvQuant, f.tokensPerSecond,
                                f.isRoughEstimate);
}
