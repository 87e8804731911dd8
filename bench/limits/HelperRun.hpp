// The helper program's two roads as a client sees them: the helper started
// on a model folder under `taskset` with ORVANE_THREADS, a cold prompt of a
// given length (no prefix shared with an earlier one) and a greedy decode,
// timed by the helper's own "timings".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace limits {

struct HelperSettings {
  std::filesystem::path program;  // orvane-mlx-helper
  std::filesystem::path folder;
  std::vector<int> cores;
  std::size_t threads = 0;
  int promptTokens = 512;
  int decodeTokens = 64;
  int runs = 3;
  // Cores (among `cores`) kept busy by spinning threads during the decode
  // runs; empty for an idle machine.
  std::vector<int> busyCores;
};

struct HelperFigures {
  std::int64_t promptTokens = 0;   // of the median prompt run
  double promptPerSecond = 0;      // median
  std::int64_t decodeTokens = 0;   // of the median decode run
  double decodePerSecond = 0;      // median
  double decodeBusyPerSecond = 0;  // median, with busyCores spinning (0 when none)
};

// Throws std::runtime_error when the helper does not start or answer.
HelperFigures measureHelper(const HelperSettings& settings);

// "0,1,2" for taskset.
std::string coreList(const std::vector<int>& cores);

}  // namespace limits
