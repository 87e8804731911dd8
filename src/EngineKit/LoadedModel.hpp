// A model running on an engine (the request it came from, the engine build,
// its loopback port and process), the live figures of a running model and the
// progress of a load.
#pragma once

#include "EngineKit/EngineDescriptor.hpp"
#include "EngineKit/LoadRequest.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace EngineKit {

struct LoadedModel {
  static constexpr std::string_view appleFoundationModelID = "apple-foundation";

  LoadRequest request;
  EngineDescriptor engine;
  int port = 0;          // 0 for the on-device model
  std::int32_t pid = 0;  // 0 for the on-device model
  std::chrono::system_clock::time_point loadedAt;
  bool isAppleFoundation = false;

  LoadedModel() = default;
  LoadedModel(LoadRequest request, EngineDescriptor engine, int port, std::int32_t pid,
              std::chrono::system_clock::time_point loadedAt);

  // The operating system's on-device model, which runs in no engine process.
  static LoadedModel appleFoundation(std::int64_t contextLength);

  const OrvaneCore::OrvaneModelID& id() const { return request.modelID; }
  OrvaneCore::OrvaneModelID modelID() const;
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  bool runsInEngineProcess() const { return !isAppleFoundation; }

  bool operator==(const LoadedModel&) const = default;
};

// The latest figures of a running model; each absent when the engine did not
// report it.
struct EngineMetrics {
  std::optional<double> tokensPerSecond;
  std::optional<double> promptTokensPerSecond;
  std::optional<std::int64_t> contextUsed;
  std::optional<std::int64_t> contextTotal;
  std::optional<std::uint64_t> memoryBytes;
  std::optional<double> draftAcceptance;
  bool operator==(const EngineMetrics&) const = default;
};

struct LoadPhase {
  enum class Kind { starting, loading, ready };
  Kind kind = Kind::starting;
  std::chrono::milliseconds elapsed{0};  // loading only

  static LoadPhase starting() { return {Kind::starting, {}}; }
  static LoadPhase loading(std::chrono::milliseconds elapsed) { return {Kind::loading, elapsed}; }
  static LoadPhase ready() { return {Kind::ready, {}}; }

  bool operator==(const LoadPhase& o) const {
    return kind == o.kind && (kind != Kind::loading || elapsed == o.elapsed);
  }
};

}  // namespace EngineKit
