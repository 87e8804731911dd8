// One curated model of the catalogue document with its download variants,
// the files of a variant, its licence and the architecture facts that the
// memory estimate needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/models/ModelCapabilities.hpp>
#include <OrvaneCore/ids/ModelFormat.hpp>
#include <OrvaneCore/models/SamplingPreset.hpp>

namespace CatalogKit {

struct CatalogueFile {
  std::string path;  // inside the repository
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> sha256;  // hexadecimal, compared without regard to case
  bool operator==(const CatalogueFile&) const = default;
};

struct Licence {
  std::string name;
  std::optional<std::string> url;  // always parses as a URL
  bool operator==(const Licence&) const = default;
};

struct Architecture {
  std::int64_t layers = 0;
  std::optional<std::int64_t> hidden;
  std::int64_t kvHeads = 0;
  std::int64_t headDim = 0;
  std::optional<double> moeActiveB;
  std::optional<std::int64_t> slidingWindow;
  std::optional<std::int64_t> swaLayers;
  std::optional<std::string> ggufArch;
  std::optional<std::string> mlxModelType;
  std::optional<double> moeExpertFraction;
  std::optional<std::int64_t> kvLayers;
  std::optional<std::int64_t> recurrentLayers;
  std::optional<std::uint64_t> recurrentStateBytes;
  std::optional<std::int64_t> swaKVHeads;
  std::optional<std::int64_t> swaHeadDim;

  // The architecture name as the engine's files give it.
  const std::optional<std::string>& archName(OrvaneCore::EngineID engine) const {
    return engine == OrvaneCore::EngineID::mlx ? mlxModelType : ggufArch;
  }
  bool operator==(const Architecture&) const = default;
};

struct CatalogueVariant {
  std::string id;
  std::string engine;  // "llama.cpp" or "mlx"; other texts are kept as they are
  std::string format = "gguf";
  std::optional<std::string> quant;
  std::string hfRepo;
  std::vector<CatalogueFile> files;
  std::optional<CatalogueFile> mmproj;
  std::optional<std::uint64_t> weightsBytes;
  std::optional<std::string> minTier;
  std::vector<std::string> preferredForTiers;

  std::optional<OrvaneCore::EngineID> engineID() const;
  std::optional<OrvaneCore::ModelFormat> modelFormat() const;
  // Files plus projector; saturates rather than wraps.
  std::uint64_t totalBytes() const;
  // `weightsBytes`, else the files without the projector; saturates.
  std::uint64_t effectiveWeightsBytes() const;
  bool operator==(const CatalogueVariant&) const = default;
};

struct CatalogueModel {
  std::string id;
  std::string name;
  std::optional<std::string> family;
  std::optional<std::string> publisher;
  std::string shortDescription;
  std::optional<std::string> longDescription;
  std::optional<Licence> licence;
  bool gated = false;
  bool recommended = false;
  OrvaneCore::ModelCapabilities capabilities;
  std::optional<double> paramsB;
  std::optional<Architecture> architecture;
  std::int64_t defaultContext = 8192;
  std::optional<std::int64_t> maxContext;
  std::vector<CatalogueVariant> variants;
  std::vector<std::string> tags;
  std::int64_t hfDownloads30d = 0;
  std::optional<std::string> addedAt;
  std::vector<std::string> worksWithAgent;
  std::optional<std::vector<std::string>> draftFor;
  std::optional<std::vector<std::string>> roles;
  std::optional<OrvaneCore::ModelSampling> sampling;

  // Variants whose engine is exactly "llama.cpp" or "mlx", in order.
  std::vector<CatalogueVariant> knownEngineVariants() const;
  bool isHelper() const;
  bool operator==(const CatalogueModel&) const = default;
};

}  // namespace CatalogKit

template <>
struct std::hash<CatalogKit::CatalogueFile> {
  std::size_t operator()(const CatalogKit::CatalogueFile& f) const noexcept;
};
template <>
struct std::hash<CatalogKit::Licence> {
  std::size_t operator()(const CatalogKit::Licence& l) const noexcept;
};
template <>
struct std::hash<CatalogKit::Architecture> {
  std::size_t operator()(const CatalogKit::Architecture& a) const noexcept;
};
template <>
struct std::hash<CatalogKit::CatalogueVariant> {
  std::size_t operator()(const CatalogKit::CatalogueVariant& v) const noexcept;
};
template <>
struct std::hash<CatalogKit::CatalogueModel> {
  std::size_t operator()(const CatalogKit::CatalogueModel& m) const noexcept;
};
