/*
 * Derives a model's key and turns its file facts and load settings into the engine's request. The
 * request takes its model ID from the key, so a model with a library id and the same file opened
 * directly are requested under different IDs.
 */
#include "Orvane/state/InspectedModel.hpp"

#include <OrvaneCore/coding/Hashing.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>

namespace Orvane {

std::string InspectedModel::modelKey() const {
  if (libraryID) return *libraryID;
  return OrvaneCore::OrvaneModelID::fromFileURL(info.url).rawValue();
}

EngineKit::LoadRequest InspectedModel::loadRequest() const {
  return EngineKit::LoadRequest(OrvaneCore::OrvaneModelID(modelKey()), info.url, info.format, info.mmprojURL,
                                contextTokens, kvQuant, /*gpuLayers*/ 99, parallelSlots, /*flashAttention*/ true,
                                info.isEmbedder && !info.isRerankModel, /*pooling*/ std::nullopt, info.isRerankModel,
                                /*cacheReuse*/ std::nullopt, /*draftModelURL*/ std::nullopt,
                                /*cpuMoELayers*/ std::nullopt);
}

}  // namespace Orvane

// Covers the same fields as the defaulted equality, so equal models hash alike. Never hash
// anything equality ignores.
std::size_t std::hash<Orvane::InspectedModel>::operator()(const Orvane::InspectedModel& m) const noexcept {
  return OrvaneCore::hashFields(m.info, m.fit, m.contextTokens, m.kvQuant, m.isAutoContext, m.parallelSlots,
                                m.libraryID);
}
