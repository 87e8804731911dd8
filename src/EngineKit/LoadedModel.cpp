/*
 * Describes a running model and builds the record for the on-device one, which has neither port
 * nor process. The isAppleFoundation flag, not the zero port, tells the two kinds apart.
 */
#include "EngineKit/LoadedModel.hpp"

#include <utility>

namespace EngineKit {

LoadedModel::LoadedModel(LoadRequest request_, EngineDescriptor engine_, int port_, std::int32_t pid_,
                         std::chrono::system_clock::time_point loadedAt_)
    : request(std::move(request_)), engine(std::move(engine_)), port(port_), pid(pid_), loadedAt(loadedAt_) {}

LoadedModel LoadedModel::appleFoundation(std::int64_t contextLength) {
  const std::filesystem::path url = "apple-foundation://on-device";
  // Apart from the id, the path and the context length, these arguments repeat the defaults that
  // LoadRequest declares.
  LoadRequest request(OrvaneCore::OrvaneModelID(std::string(appleFoundationModelID)), url,
                      OrvaneCore::ModelFormat::gguf, std::nullopt, contextLength, OrvaneCore::KVQuant::f16, 99, 1, true,
                      false, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt);
  EngineDescriptor engine{OrvaneCore::EngineID::mlx,
                          "Apple Intelligence (on device)",
                          "system",
                          {},
                          EngineCapabilities{EngineCapabilities::chat, EngineCapabilities::tools},
                          url};
  LoadedModel model(std::move(request), std::move(engine), 0, 0, std::chrono::system_clock::now());
  // The constructor takes no such flag, so it has to be set afterwards; modelID() and
  // runsInEngineProcess() depend on it.
  model.isAppleFoundation = true;
  return model;
}

OrvaneCore::OrvaneModelID LoadedModel::modelID() const {
  if (isAppleFoundation) return OrvaneCore::OrvaneModelID(std::string(appleFoundationModelID));
  return request.modelID;
}

// Meaningful only when runsInEngineProcess() holds, since port 0 names no server.
std::string LoadedModel::baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace EngineKit
