#include "UpdaterKit/EngineManifest.hpp"

namespace UpdaterKit {

std::set<std::string> EngineManifest::Channel::acceptedChannels() const {
  if (rawValue == "beta") return {"stable", "beta"};
  return {rawValue};
}

const EngineManifest::Engine* EngineManifest::engine(OrvaneCore::EngineID id) const {
  const auto it = engines.find(std::string(OrvaneCore::rawValue(id)));
  return it == engines.end() ? nullptr : &it->second;
}

}  // namespace UpdaterKit
