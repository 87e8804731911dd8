/*
 * Guesses decoding speed from a memory profile and a bandwidth. tokensPerSecond sums the seconds
 * one token costs and inverts them, estimate passes that through rounded, and text words the
 * result; a missing figure travels along the chain as an empty optional.
 */
#include <FitKit/SpeedHint.hpp>

#include <algorithm>
#include <cmath>

namespace FitKit::SpeedHint {

std::optional<double> tokensPerSecond(const ModelMemoryProfile& p, std::optional<double> bandwidthGBps,
                                      std::int64_t cpuMoELayers) {
  // The negated comparison also turns away a NaN bandwidth.
  if (!bandwidthGBps || !(*bandwidthGBps > 0) || p.weightsBytes == 0) return std::nullopt;
  const double bandwidth = *bandwidthGBps * 1e9;
  const double w = static_cast<double>(p.weightsBytes);
  const std::int64_t l = std::max<std::int64_t>(p.layers, 0);

  double active = w;
  std::int64_t cpuLayers = 0;
  if (p.totalParamsB && p.moeActiveParamsB) {
    const bool sparse = *p.totalParamsB > 0 && *p.totalParamsB > *p.moeActiveParamsB;
    // 20 GB of weights with 3 of 30 billion parameters active means 2 GB read per token.
    if (sparse) active = w * *p.moeActiveParamsB / *p.totalParamsB;
    if (sparse && p.layers >= 1 && cpuMoELayers >= 1) cpuLayers = std::min(l, cpuMoELayers);
  }
  double fromMain = 0;
  // Active bytes minus the non-expert weights leave the expert bytes read per token, spread evenly
  // over the layers. With 20 GB, 2 GB active and an expert share of 0.95 that is 1 GB; 8 of 32
  // layers in main memory take 0.25 GB of it. The floor of 0 covers an active size below the
  // non-expert part.
  if (p.layers >= 1)
    fromMain =
        static_cast<double>(cpuLayers) * std::max(active - (1 - p.expertFraction()) * w, 0.0) / static_cast<double>(l);

  const double seconds = fromMain / (cpuBandwidthShare * bandwidthEfficiency * bandwidth) +
                         (active - fromMain) / (bandwidthEfficiency * bandwidth) +
                         static_cast<double>(l) * perLayerSeconds + static_cast<double>(cpuLayers) * perCPULayerSeconds;
  if (!(seconds > 0)) return std::nullopt;
  return 1 / seconds;
}

std::optional<std::int64_t> estimate(const ModelMemoryProfile& profile, const HardwareKit::HardwareSnapshot& hardware,
                                     std::int64_t cpuMoELayers) {
  return estimate(profile, hardware.bandwidthGBps(), cpuMoELayers);
}

std::optional<std::int64_t> estimate(const ModelMemoryProfile& profile, std::optional<double> bandwidthGBps,
                                     std::int64_t cpuMoELayers) {
  auto tps = tokensPerSecond(profile, bandwidthGBps, cpuMoELayers);
  if (!tps) return std::nullopt;
  return rounded(*tps);
}

std::int64_t rounded(double tps) {
  // Beyond any real speed; keeps the conversion to an integer defined.
  if (!(tps < 1e15)) return tps > 0 ? 1'000'000'000'000'000 : 1;
  if (tps < 5) return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(tps)));
  // 17.4 gives 15 and 17.5 gives 20.
  return static_cast<std::int64_t>(std::round(tps / 5)) * 5;
}

std::optional<std::string> text(std::optional<std::int64_t> speed) {
  if (!speed) return std::nullopt;
  return "about " + std::to_string(*speed) + " tok/s";
}

}  // namespace FitKit::SpeedHint
