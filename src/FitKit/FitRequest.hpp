// The question to the fit estimator: a model, the context and cache type to
// plan for, the engine and machine, and what else is loaded beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <FitKit/ModelMemoryProfile.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/KVQuant.hpp>

namespace FitKit {

struct FitRequest {
  ModelMemoryProfile profile;
  std::int64_t contextTokens = 0;
  OrvaneCore::KVQuant kvCacheQuant = OrvaneCore::KVQuant::f16;
  OrvaneCore::EngineID engine = OrvaneCore::EngineID::llamaCpp;
  HardwareKit::HardwareSnapshot hardware;
  std::uint64_t alreadyLoadedBytes = 0;  // memory of models that stay loaded
  std::int64_t parallelSlots = 1;        // sequences served at once; below 1 counts as 1
  std::int64_t expectedImages = 0;       // images in one prompt
  std::int64_t cpuMoELayers = 0;         // layers whose experts stay in main memory (llama.cpp)

  bool operator==(const FitRequest&) const = default;
};

}  // namespace FitKit

template <>
struct std::hash<FitKit::FitRequest> {
  std::size_t operator()(const FitKit::FitRequest& r) const noexcept;
};
