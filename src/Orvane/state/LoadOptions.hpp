// The options of one model load as the load sheet edits them, and how they
// change the inspected model (projector, KV cache type, slots, context and
// fit) and the engine's load request (GPU layers, flash attention, cache
// reuse, experts on the CPU, threads, batch size, memory locking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include <EngineKit/LoadRequest.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/ids/KVQuant.hpp>
#include <Orvane/state/InspectedModel.hpp>

namespace OrvaneCore {
class JSONEncoder;
class JSONDecoder;
}  // namespace OrvaneCore

namespace Orvane {

// The context used when neither the options nor the model give one.
inline constexpr std::int64_t fallbackContextTokens = 4096;

struct LoadOptions {
  std::int64_t contextTokens = 0;              // 0 (or less): automatic
  std::optional<OrvaneCore::KVQuant> kvQuant;  // absent: the machine's default (GGUF only)
  std::optional<std::int64_t> gpuLayers;       // absent: all (sent as 99); negative counts as 0
  bool flashAttention = true;
  std::int64_t cacheReuse = 256;  // chunk size in tokens; 0 or less turns reuse off
  std::int64_t cpuMoELayers = 0;  // layers whose experts stay in main memory
  std::int64_t threads = 0;       // 0 or less: the engine's choice
  std::int64_t batchSize = 0;     // 0 or less: the engine's choice
  bool lockMemory = false;
  std::string projector;      // empty: the paired projector; "off": none; else a file path
  std::string draft = "off";  // "off": none; empty: automatic; else a library model id
  double temperature = 0.7;
  double topP = 1.0;
  std::int64_t maxReplyTokens = 0;  // 0: no cap of its own

  bool operator==(const LoadOptions&) const = default;

  // The model as it would load with these options: the projector applied,
  // the KV cache type resolved, the slots, the context (automatic or fixed,
  // within the model's maximum) and its fit on `hardware`. Of `model` only
  // the facts, the slots and the library id are used.
  InspectedModel inspected(const InspectedModel& model, const HardwareKit::HardwareSnapshot& hardware) const;

  // The model's request with the engine options set, for GGUF models that
  // neither embed nor rerank; other requests are left as the model made them.
  EngineKit::LoadRequest loadRequest(const InspectedModel& model) const;

  // The context length the sheet's slider snaps to: the nearest power of two
  // (on a log scale) when within 6 % of it, else the nearest multiple of
  // 1024; then raised to `lowest` and lowered to `highest`.
  static std::int64_t roundedContext(double tokens, std::int64_t lowest, std::int64_t highest);
};

// Every member under its field name; "kvQuant" and "gpuLayers" only when
// set. Reading: a missing or null member takes its default, unknown members
// are ignored, a member of the wrong type fails the record.
nlohmann::ordered_json toJSON(const LoadOptions& options, const OrvaneCore::JSONEncoder& encoder);
void fromJSON(const nlohmann::ordered_json& json, const OrvaneCore::JSONDecoder& decoder, LoadOptions& options);

}  // namespace Orvane

template <>
struct std::hash<Orvane::LoadOptions> {
  std::size_t operator()(const Orvane::LoadOptions& options) const noexcept;
};
