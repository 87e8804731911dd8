// How the local API server reaches the engines: the loaded models, a model's
// client and admission queue, loading and unloading, keep-alives and when an
// idle model is due to be unloaded. The engine manager serves it.
#pragma once

#include "EngineKit/EngineClient.hpp"
#include "EngineKit/KeepAlive.hpp"
#include "EngineKit/LoadRequest.hpp"
#include "EngineKit/LoadedModel.hpp"
#include "EngineKit/RequestQueue.hpp"

#include <OrvaneCore/ids/OrvaneModelID.hpp>

#include <conc/Task.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace EngineKit {

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // Oldest first.
  virtual conc::Task<std::vector<LoadedModel>> loadedModels() = 0;
  virtual conc::Task<std::optional<EngineClient>> client(OrvaneCore::OrvaneModelID id) = 0;
  virtual conc::Task<std::optional<RequestQueue>> requestQueue(OrvaneCore::OrvaneModelID id) = 0;
  // Throws EngineLoadError.
  virtual conc::Task<LoadedModel> load(LoadRequest request) = 0;
  virtual conc::Task<void> unload(OrvaneCore::OrvaneModelID id) = 0;
  // None clears the model's keep-alive.
  virtual conc::Task<void> setKeepAlive(std::optional<KeepAlive> keepAlive, OrvaneCore::OrvaneModelID id) = 0;
  // When an idle model will be unloaded; none when it never will or is busy.
  virtual conc::Task<std::optional<std::chrono::system_clock::time_point>> expiresAt(OrvaneCore::OrvaneModelID id) = 0;
};

}  // namespace EngineKit
