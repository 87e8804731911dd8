/*
 * Hashes the catalogue's value types field by field through hashFields. A model passes on its
 * variants and a variant its files, so a change deep inside a model feeds into the model's hash.
 * The fields listed are those the defaulted operator== compares; a hash that took in anything
 * equality ignores would let equal values land in different buckets.
 */
#include <CatalogKit/CatalogueModel.hpp>

#include <OrvaneCore/coding/Hashing.hpp>

using OrvaneCore::hashFields;

std::size_t std::hash<CatalogKit::CatalogueFile>::operator()(const CatalogKit::CatalogueFile& f) const noexcept {
  return hashFields(f.path, f.sizeBytes, f.sha256);
}

std::size_t std::hash<CatalogKit::Licence>::operator()(const CatalogKit::Licence& l) const noexcept {
  return hashFields(l.name, l.url);
}

std::size_t std::hash<CatalogKit::Architecture>::operator()(const CatalogKit::Architecture& a) const noexcept {
  return hashFields(a.layers, a.hidden, a.kvHeads, a.headDim, a.moeActiveB, a.slidingWindow, a.swaLayers, a.ggufArch,
                    a.mlxModelType, a.moeExpertFraction, a.kvLayers, a.recurrentLayers, a.recurrentStateBytes,
                    a.swaKVHeads, a.swaHeadDim);
}

std::size_t std::hash<CatalogKit::CatalogueVariant>::operator()(const CatalogKit::CatalogueVariant& v) const noexcept {
  return hashFields(v.id, v.engine, v.format, v.quant, v.hfRepo, v.files, v.mmproj, v.weightsBytes, v.minTier,
                    v.preferredForTiers);
}

std::size_t std::hash<CatalogKit::CatalogueModel>::operator()(const CatalogKit::CatalogueModel& m) const noexcept {
  // Folds the two sampling presets into one number first. Absent sampling stays an empty optional,
  // and both branches need that same optional type.
  const auto sampling = m.sampling ? std::optional(hashFields(m.sampling->thinking, m.sampling->nonThinking))
                                   : std::optional<std::size_t>();
  return hashFields(m.id, m.name, m.family, m.publisher, m.shortDescription, m.longDescription, m.licence, m.gated,
                    m.recommended, m.capabilities, m.paramsB, m.architecture, m.defaultContext, m.maxContext,
                    m.variants, m.tags, m.hfDownloads30d, m.addedAt, m.worksWithAgent, m.draftFor, m.roles, sampling);
}
