// A rough guess of how many tokens per second a model writes on this
// machine: decoding reads the active weights once per token, so the time per
// token is those bytes over the memory bandwidth (discounted to what
// generation reaches), plus a small fixed cost per layer; expert weights kept
// in main memory by llama.cpp read at a lower rate and cost extra per layer.
// The answer is rounded coarsely ("about 15 tok/s").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <FitKit/ModelMemoryProfile.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>

namespace FitKit::SpeedHint {

inline constexpr double bandwidthEfficiency = 0.85;
inline constexpr double perLayerSeconds = 0.00006;
inline constexpr double cpuBandwidthShare = 0.4;
inline constexpr double perCPULayerSeconds = 0.00015;

// Nothing without a positive bandwidth (GB/s) or without weights.
std::optional<double> tokensPerSecond(const ModelMemoryProfile& profile, std::optional<double> bandwidthGBps,
                                      std::int64_t cpuMoELayers);
// Rounded, with the snapshot's bandwidth.
std::optional<std::int64_t> estimate(const ModelMemoryProfile& profile, const HardwareKit::HardwareSnapshot& hardware,
                                     std::int64_t cpuMoELayers);
std::optional<std::int64_t> estimate(const ModelMemoryProfile& profile, std::optional<double> bandwidthGBps,
                                     std::int64_t cpuMoELayers);
// Below 5 to the nearest whole number (at least 1), from 5 on to the nearest
// multiple of 5; halves away from zero.
std::int64_t rounded(double tokensPerSecond);
// "about 15 tok/s".
std::optional<std::string> text(std::optional<std::int64_t> speed);

}  // namespace FitKit::SpeedHint
