/*
 * Moves per-model lists of load durations between memory and the settings store, and condenses a
 * list into one whole-second estimate. Recording and forgetting change only the in-memory map, so
 * a caller has to save afterwards to keep them. Durations are range-checked when recorded but not
 * when loaded, which is why the estimate handles odd numbers itself.
 */
#include "OrvaneCore/models/LoadTimeHistory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <sys/SettingsStore.hpp>

namespace OrvaneCore {

LoadTimeHistory LoadTimeHistory::load(const sys::SettingsStore& defaults) {
  LoadTimeHistory history;
  auto stored = defaults.dictionary(std::string(defaultsKey));
  if (!stored) return history;
  for (const auto& [key, value] : *stored) {
    const sys::Array* samples = value.asArray();
    // One malformed value also discards the lists gathered so far, so the result is never a
    // partial history.
    if (samples == nullptr) return {};
    std::vector<double> list;
    list.reserve(samples->size());
    for (const auto& sample : *samples) {
      auto kind = sample.kind();
      if (kind != sys::SettingValue::Kind::integer && kind != sys::SettingValue::Kind::real) return {};
      list.push_back(*sample.asDouble());
    }
    history.seconds.emplace(key, std::move(list));
  }
  return history;
}

void LoadTimeHistory::save(sys::SettingsStore& defaults) const {
  sys::Dictionary stored;
  for (const auto& [key, list] : seconds) {
    sys::Array samples(list.begin(), list.end());
    stored.emplace(key, std::move(samples));
  }
  defaults.set(std::string(defaultsKey), std::move(stored));
}

void LoadTimeHistory::record(double duration, const std::string& modelKey) {
  // The negated comparison also refuses NaN, for which "greater than zero" is false.
  if (!(duration > 0) || !std::isfinite(duration)) return;
  auto& list = seconds[modelKey];
  list.push_back(duration);
  // Trims from the oldest end, also when a longer list was stored: 8 loaded samples plus this one
  // make 9, and the first 4 go.
  if (list.size() > maxSamplesPerModel)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(maxSamplesPerModel));
}

void LoadTimeHistory::forget(const std::string& modelKey) { seconds.erase(modelKey); }

std::optional<std::int64_t> LoadTimeHistory::estimate(const std::string& modelKey) const {
  auto it = seconds.find(modelKey);
  if (it == seconds.end() || it->second.empty()) return std::nullopt;
  std::vector<double> sorted = it->second;
  std::sort(sorted.begin(), sorted.end());
  std::size_t n = sorted.size();
  // An even count averages the middle pair: 2, 3, 4, 8 gives 3.5, which rounds to 4.
  double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  double rounded = std::round(median);
  // Only hand-edited stored data can get here: no sensible estimate then.
  if (std::isnan(rounded)) return std::nullopt;
  // The literal is 2^63, one past the largest int64; converting it or infinity would be undefined,
  // so both saturate here.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::max(rounded, 1.0)));
}

}  // namespace OrvaneCore
