/*
 * Turns exact measurements into coarse labels by comparing them with ascending thresholds. The
 * label functions bring their argument to the unit of their table as a double and pass it through
 * lookUp to bucket, which does the one search they share. contextLength stands apart and rounds
 * down to a power of two. Nothing here keeps state.
 */
#include "TelemetryKit/Buckets.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace TelemetryKit::Buckets {

std::string bucket(double value, std::span<const double> thresholds, std::span<const char* const> labels) {
  if (!std::isfinite(value)) return labels.front();
  // Thresholds must ascend, and a value equal to one belongs to the range above it: 10 tokens per
  // second passes 5 and 10, stops at 20 and takes index 2, "10-20".
  auto above = std::find_if(thresholds.begin(), thresholds.end(), [&](double t) { return t > value; });
  return labels[static_cast<std::size_t>(above - thresholds.begin())];
}

namespace {

constexpr double gigabyte = 1'000'000'000.0;

template <std::size_t N>
std::string lookUp(double value, const std::array<double, N>& thresholds,
                   const std::array<const char*, N + 1>& labels) {
  return bucket(value, thresholds, labels);
}

}  // namespace

std::string tokensPerSecond(double value) {
  return lookUp<5>(value, {5, 10, 20, 40, 80}, {"<5", "5-10", "10-20", "20-40", "40-80", "80+"});
}

std::string promptTokens(std::int64_t tokens) {
  return lookUp<5>(static_cast<double>(tokens), {256, 1024, 4096, 16384, 65536},
                   {"<256", "256-1k", "1k-4k", "4k-16k", "16k-64k", "64k+"});
}

std::string sizeGB(std::int64_t bytes) {
  return lookUp<6>(static_cast<double>(bytes) / gigabyte, {1, 2, 4, 8, 16, 32},
                   {"<1", "1-2", "2-4", "4-8", "8-16", "16-32", "32+"});
}

std::string freeDiskGB(std::int64_t bytes) {
  return lookUp<5>(static_cast<double>(bytes) / gigabyte, {20, 50, 100, 250, 500},
                   {"<20", "20-50", "50-100", "100-250", "250-500", "500+"});
}

std::string durationSeconds(double seconds) {
  return lookUp<6>(seconds, {10, 30, 60, 300, 900, 3600},
                   {"<10", "10-30", "30-60", "60-300", "300-900", "900-3600", "3600+"});
}

std::string durationMilliseconds(double milliseconds) {
  return lookUp<7>(milliseconds, {500, 1000, 2000, 5000, 10000, 30000, 60000},
                   {"<500", "500-1k", "1k-2k", "2k-5k", "5k-10k", "10k-30k", "30k-60k", "60k+"});
}

std::int64_t contextLength(std::int64_t tokens) {
  // Clamping first bounds the loop and lifts zero or negative counts to 512. For 5000 the power
  // climbs 512, 1024, 2048, 4096 and stops there, since 8192 is above 5000.
  std::int64_t held = std::clamp<std::int64_t>(tokens, 512, std::int64_t{1} << 20);
  std::int64_t power = 512;
  while (power * 2 <= held) power *= 2;
  return power;
}

}  // namespace TelemetryKit::Buckets
