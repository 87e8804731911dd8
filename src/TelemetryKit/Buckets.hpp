// Coarse ranges for the quantities usage events carry: sizes, speeds, token
// counts and durations are sent as range labels, context lengths as a power of
// two, never as exact values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace TelemetryKit::Buckets {

// The label of the first threshold strictly above `value` (the last label
// when none is); a value that is not finite gets the first label.
// `labels` holds one more entry than `thresholds`.
std::string bucket(double value, std::span<const double> thresholds, std::span<const char* const> labels);

std::string tokensPerSecond(double value);
std::string promptTokens(std::int64_t tokens);
std::string sizeGB(std::int64_t bytes);      // decimal gigabytes
std::string freeDiskGB(std::int64_t bytes);  // decimal gigabytes
std::string durationSeconds(double seconds);
std::string durationMilliseconds(double milliseconds);

// The largest power of two not above the length held within 512 ... 2^20.
std::int64_t contextLength(std::int64_t tokens);

}  // namespace TelemetryKit::Buckets
