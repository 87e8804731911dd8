// How long the last few loads of each model took, and the typical load time
// that the application shows before a load finishes. Kept in the settings
// store under "orvane.loadTimes", keyed by the model identifier's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {
class SettingsStore;
}

namespace OrvaneCore {

struct LoadTimeHistory {
  static constexpr std::size_t maxSamplesPerModel = 5;
  static constexpr std::string_view defaultsKey = "orvane.loadTimes";

  // Samples in seconds, oldest first.
  std::map<std::string, std::vector<double>> seconds;

  // The stored history; empty when nothing is stored or when any model's
  // value is not an array of numbers. Stored lists are taken as they are.
  static LoadTimeHistory load(const sys::SettingsStore& defaults);
  // Replaces the whole stored history.
  void save(sys::SettingsStore& defaults) const;

  // Adds a sample, keeping the five most recent; a duration that is not a
  // finite positive number is ignored.
  void record(double duration, const std::string& modelKey);
  void forget(const std::string& modelKey);
  // The median sample rounded to whole seconds (halves away from zero),
  // at least 1; nothing without samples.
  std::optional<std::int64_t> estimate(const std::string& modelKey) const;

  bool operator==(const LoadTimeHistory&) const = default;
};

}  // namespace OrvaneCore
