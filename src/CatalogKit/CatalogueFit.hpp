// Whether a catalogue model will run here before it is downloaded: its
// variant becomes a memory profile (from the architecture record, or guessed
// from the parameter count when the catalogue has none), which the fit
// estimator and the speed hint then judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <CatalogKit/CatalogueModel.hpp>
#include <FitKit/FitResult.hpp>
#include <FitKit/ModelMemoryProfile.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/ids/KVQuant.hpp>

namespace CatalogKit {

struct PreDownloadFit {
  FitKit::FitResult result;
  std::int64_t contextTokens = 0;
  OrvaneCore::KVQuant kvQuant = OrvaneCore::KVQuant::f16;
  std::optional<std::int64_t> tokensPerSecond;  // absent without a bandwidth figure
  bool isRoughEstimate = false;                 // the profile was guessed from the parameter count
  bool operator==(const PreDownloadFit&) const = default;
};

namespace ParametricProfile {
// Average bits per weight assumed when a parameter count is derived from a
// weights size.
inline constexpr double bitsPerWeight = 4.8;
// A plausible dense shape for a size: 24 × P^0.3 layers (at least 24) of 8
// KV heads of 128.
FitKit::ModelMemoryProfile profile(std::uint64_t weightsBytes, std::optional<double> paramsB,
                                   std::optional<std::int64_t> maxContext);
}  // namespace ParametricProfile

namespace CatalogueFit {
// "mlx" (exactly) runs on MLX; every other engine text counts as llama.cpp.
OrvaneCore::EngineID engine(const CatalogueVariant& variant);
// The profile and whether it is a rough guess.
std::pair<FitKit::ModelMemoryProfile, bool> profile(const CatalogueModel& model, const CatalogueVariant& variant);
// With the context length and KV-cache type chosen automatically.
PreDownloadFit autoFit(const CatalogueModel& model, const CatalogueVariant& variant,
                       const HardwareKit::HardwareSnapshot& hardware, std::uint64_t alreadyLoadedBytes,
                       std::int64_t expectedImages);
// For exactly these options (the context is not limited to the model's).
PreDownloadFit fit(const CatalogueModel& model, const CatalogueVariant& variant,
                   const HardwareKit::HardwareSnapshot& hardware, std::int64_t contextTokens,
                   std::optional<OrvaneCore::KVQuant> kvQuant, std::uint64_t alreadyLoadedBytes,
                   std::int64_t expectedImages, std::int64_t cpuMoELayers);
}  // namespace CatalogueFit

}  // namespace CatalogKit

template <>
struct std::hash<CatalogKit::PreDownloadFit> {
  std::size_t operator()(const CatalogKit::PreDownloadFit& f) const noexcept;
};
