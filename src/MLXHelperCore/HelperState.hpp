// What every Engine API route shares: the fixed facts the entry hands over
// (HelperConfiguration) and the helper's state (HelperState): the loaded
// backend, the last finished generation's statistics and the request gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MLXHelperCore/GenerationBackend.hpp"
#include "MLXHelperCore/GenerationEvent.hpp"
#include "MLXHelperCore/RequestGate.hpp"

namespace MLXHelperCore {

inline constexpr int engineAPIVersion = 1;
inline constexpr std::string_view orvaneEngineAPI = "orvane-engine-api";
inline constexpr std::string_view orvaneNoDiskCache = "orvane-no-disk-cache";
inline constexpr std::size_t maxRequestBodyBytes = 33'554'432;  // 32 MiB

struct HelperConfiguration {
  std::string alias;
  std::int64_t contextLength = 0;
  std::int64_t created = 0;
  // Stops the helper process; callable from any thread.
  std::function<void()> shutdown;
  // The address the server is bound to. While it is a loopback address,
  // requests must name a loopback host, so that a web page that rebinds a
  // name of its own to 127.0.0.1 cannot reach the helper.
  std::string host = "127.0.0.1";
};

// Readiness only ever moves forward: once a backend is set it stays.
class HelperState {
 public:
  HelperState(std::shared_ptr<GenerationBackend> backend = nullptr,
              std::shared_ptr<EmbeddingBackend> embedder = nullptr);

  std::shared_ptr<GenerationBackend> backend() const;
  std::optional<GenerationStats> lastStats() const;
  std::shared_ptr<EmbeddingBackend> embedder() const;

  void setReady(std::shared_ptr<GenerationBackend> backend);
  void setReady(std::shared_ptr<EmbeddingBackend> embedder);
  bool isReady() const;
  void recordStats(const GenerationStats& stats);

  RequestGate& gate() const { return *gate_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<GenerationBackend> backend_;
  std::optional<GenerationStats> lastStats_;
  std::shared_ptr<EmbeddingBackend> embedder_;
  const std::shared_ptr<RequestGate> gate_ = RequestGate::make();
};

}  // namespace MLXHelperCore
