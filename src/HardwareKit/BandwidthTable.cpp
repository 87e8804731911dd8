/*
 * Looks up memory bandwidth by chip name and GPU core count. decode turns JSON text into lists of
 * steps per chip, shared runs it once over the built-in text, and gbps picks a step from the list
 * found under the chip's short name. The order of steps in the JSON does not matter for different
 * core counts, since gbps sorts them itself.
 */
#include <HardwareKit/BandwidthTable.hpp>

#include <algorithm>

namespace HardwareKit {

namespace {

// Published unified-memory bandwidth of each chip; where a chip came with two
// memory configurations the step starts at the GPU core count of the wider
// one.
constexpr std::string_view builtInTable = R"({
  "chips": {
    "M1": [{"min_gpu_cores": 0, "gbps": 68.25}],
    "M1 Pro": [{"min_gpu_cores": 0, "gbps": 200}],
    "M1 Max": [{"min_gpu_cores": 0, "gbps": 400}],
    "M1 Ultra": [{"min_gpu_cores": 0, "gbps": 800}],
    "M2": [{"min_gpu_cores": 0, "gbps": 100}],
    "M2 Pro": [{"min_gpu_cores": 0, "gbps": 200}],
    "M2 Max": [{"min_gpu_cores": 0, "gbps": 400}],
    "M2 Ultra": [{"min_gpu_cores": 0, "gbps": 800}],
    "M3": [{"min_gpu_cores": 0, "gbps": 100}],
    "M3 Pro": [{"min_gpu_cores": 0, "gbps": 150}],
    "M3 Max": [{"min_gpu_cores": 0, "gbps": 300}, {"min_gpu_cores": 40, "gbps": 400}],
    "M3 Ultra": [{"min_gpu_cores": 0, "gbps": 819}],
    "M4": [{"min_gpu_cores": 0, "gbps": 120}],
    "M4 Pro": [{"min_gpu_cores": 0, "gbps": 273}],
    "M4 Max": [{"min_gpu_cores": 0, "gbps": 410}, {"min_gpu_cores": 40, "gbps": 546}],
    "M5": [{"min_gpu_cores": 0, "gbps": 153}]
  }
})";

// The snake-case spelling wins when both are present. The returned pointer refers into the object,
// so that must outlive its use.
const OrvaneCore::JSON* member(const OrvaneCore::JSON& object, const char* snake, const char* camel) {
  if (!object.is_object()) throw OrvaneCore::DecodingError::typeMismatch("Expected an object.");
  if (auto it = object.find(snake); it != object.end()) return &*it;
  if (auto it = object.find(camel); it != object.end()) return &*it;
  return nullptr;
}

}  // namespace

BandwidthTable BandwidthTable::decode(std::string_view json) {
  const OrvaneCore::JSONDecoder decoder;
  auto root = OrvaneCore::JSONDecoder::parse(json);
  auto chips = decoder.field<std::map<std::string, std::vector<OrvaneCore::JSON>>>(root, "chips");
  BandwidthTable table;
  for (const auto& [name, steps] : chips) {
    // Creates the entry even for a chip with an empty step list; gbps treats that like an unknown
    // chip.
    auto& entries = table.chips[name];
    for (const auto& step : steps) {
      const auto* cores = member(step, "min_gpu_cores", "minGpuCores");
      if (cores == nullptr) throw OrvaneCore::DecodingError::keyNotFound("min_gpu_cores");
      const auto* gbps = member(step, "gbps", "gbps");
      if (gbps == nullptr) throw OrvaneCore::DecodingError::keyNotFound("gbps");
      entries.push_back({decoder.value<std::int64_t>(*cores), decoder.value<double>(*gbps)});
    }
  }
  return table;
}

const BandwidthTable& BandwidthTable::shared() {
  // Initialisation of a local static is thread-safe and runs once. A decoding exception becomes an
  // empty table, so lookups then give nothing instead of throwing.
  static const BandwidthTable table = [] {
    try {
      return decode(builtInTable);
    } catch (const std::exception&) {
      return BandwidthTable{};
    }
  }();
  return table;
}

std::optional<double> BandwidthTable::gbps(const ChipFamily& chip, std::optional<std::int64_t> gpuCores) const {
  auto it = chips.find(chip.shortName());
  if (it == chips.end() || it->second.empty()) return std::nullopt;
  // A copy, because the method is const and must leave the stored order alone; equality of tables
  // depends on that order.
  auto steps = it->second;
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Entry& a, const Entry& b) { return a.minGpuCores > b.minGpuCores; });
  const std::int64_t cores = gpuCores.value_or(0);
  // Steps run from the largest minimum down, so the first that fits is the right one. An M3 Max
  // with 40 cores gets 400; with 30, or with no count given, it gets 300.
  for (const auto& step : steps)
    if (step.minGpuCores <= cores) return step.gbps;
  // Fewer cores than the lowest step asks for: the last entry after sorting is that lowest step.
  return steps.back().gbps;
}

}  // namespace HardwareKit
