// Whether a model fits on this machine before it is loaded or downloaded:
// adds up weights, projector, KV cache, compute scratch, vision encoder and
// engine overhead, and compares the sum with GPU and main memory less what
// other models hold and a headroom for the system. Also picks a context
// length automatically, the default KV-cache type, checks one more model
// beside those loaded, and finds how many layers of experts must go to the
// CPU. Pure functions without I/O or locks: the catalogue runs them for every
// entry and engine on each rebuild. Sums saturate at the largest byte count,
// and a saturated need is too big.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <FitKit/FitRequest.hpp>
#include <FitKit/FitResult.hpp>

namespace FitKit::FitEstimator {

namespace Constants {
inline constexpr std::uint64_t computeFloorBytes = 256'000'000;
inline constexpr double computeFraction = 0.01;
inline constexpr std::uint64_t llamaCppEngineBytes = 150'000'000;
inline constexpr std::uint64_t mlxEngineBytes = 650'000'000;
inline constexpr std::int64_t swaBatchTokens = 512;
inline constexpr std::int64_t swaWindowCopies = 3;
inline constexpr std::int64_t maxImages = 4;
inline constexpr std::uint64_t visionBytesPerToken = 512 * 1024;
inline constexpr std::uint64_t visionFloorBytes = 256'000'000;
// Tokens one image takes in a model of that family.
std::int64_t tokensPerImage(VisionFamily family);
}  // namespace Constants

// Context lengths the automatic choice tries.
inline constexpr std::array<std::int64_t, 4> contextCandidates{4096, 8192, 16384, 32768};

struct AutoContext {
  std::int64_t contextTokens = 0;
  OrvaneCore::KVQuant kvQuant = OrvaneCore::KVQuant::f16;
  FitResult result;
  bool operator==(const AutoContext&) const = default;
};

FitResult estimate(const FitRequest& request);
std::string explanation(const FitRequest& request);

// The largest candidate context that runs great with the default KV type;
// else the smallest when it runs OK; else nothing.
std::optional<AutoContext> autoContext(const ModelMemoryProfile& profile, const HardwareKit::HardwareSnapshot& hardware,
                                       OrvaneCore::EngineID engine, std::uint64_t alreadyLoadedBytes,
                                       std::int64_t expectedImages, std::int64_t parallelSlots);

// q8_0 for llama.cpp under 20 GiB of memory, else f16.
OrvaneCore::KVQuant defaultKVQuant(const HardwareKit::HardwareSnapshot& hardware, OrvaneCore::EngineID engine);

// All loaded models plus the new one against main memory less headroom,
// capped at the GPU working set.
MultiFit multiFit(const std::vector<FitResult>& loaded, const FitResult& newModel,
                  const HardwareKit::HardwareSnapshot& hardware);

// The fewest layers of experts to keep in main memory so that the label is
// `target` or better; nothing when no count reaches it.
std::optional<std::int64_t> cpuMoELayersNeeded(const FitRequest& request, FitLabel target);

// The steps of the estimate.
std::int64_t imageTokens(const ModelMemoryProfile& profile, std::int64_t expectedImages);
std::uint64_t visionEncoderBytes(const ModelMemoryProfile& profile, std::int64_t expectedImages);
std::uint64_t kvCacheBytes(const ModelMemoryProfile& profile, std::int64_t tokens, OrvaneCore::KVQuant quant,
                           std::int64_t parallelSlots);
std::uint64_t computeBytes(std::uint64_t weightsBytes);
std::uint64_t engineBytes(OrvaneCore::EngineID engine);
std::uint64_t osHeadroomBytes(std::uint64_t physicalMemoryBytes);
std::uint64_t cpuExpertBytes(const ModelMemoryProfile& profile, std::int64_t cpuLayers);

}  // namespace FitKit::FitEstimator

template <>
struct std::hash<FitKit::FitEstimator::AutoContext> {
  std::size_t operator()(const FitKit::FitEstimator::AutoContext& a) const noexcept;
};
