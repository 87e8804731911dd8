/*
 * Hashes a fit request over the same fields its equality compares, with the profile and hardware
 * hashed first, so equal requests get equal hashes.
 */
#include <FitKit/FitRequest.hpp>

#include <OrvaneCore/coding/Hashing.hpp>

std::size_t std::hash<FitKit::FitRequest>::operator()(const FitKit::FitRequest& r) const noexcept {
  return OrvaneCore::hashFields(std::hash<FitKit::ModelMemoryProfile>{}(r.profile), r.contextTokens, r.kvCacheQuant,
                                r.engine, std::hash<HardwareKit::HardwareSnapshot>{}(r.hardware), r.alreadyLoadedBytes,
                                r.parallelSlots, r.expectedImages, r.cpuMoELayers);
}
