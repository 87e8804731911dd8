// The catalogue document: the curated models the application offers for
// download, the memory tiers it covers and three beginner picks per tier.
// Read from the network, a cache file or the copy shipped with the program;
// decoding is all or nothing and the queries never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CatalogKit/CatalogueModel.hpp>
#include <HardwareKit/MemoryTier.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/ids/SemanticVersion.hpp>

namespace CatalogKit {

enum class UseCase { chat, coding, both };

inline constexpr std::array<UseCase, 3> allUseCases{UseCase::chat, UseCase::coding, UseCase::both};

struct BeginnerPicks {
  std::string chat;
  std::string coding;
  std::string both;

  const std::string& modelID(UseCase useCase) const;
  std::vector<std::string> modelIDs() const { return {chat, coding, both}; }
  bool operator==(const BeginnerPicks&) const = default;
};

struct Catalogue {
  // Documents above this size are refused before parsing.
  static constexpr std::size_t defaultMaxBytes = 16 << 20;

  std::int64_t schemaVersion = 0;
  OrvaneCore::Date generatedAt{};
  OrvaneCore::SemanticVersion minAppVersion;
  std::vector<std::string> memoryTiers;
  std::map<std::string, BeginnerPicks> beginnerPicks;  // by tier text ("16", "128+")
  std::vector<CatalogueModel> models;
  std::optional<std::map<std::string, std::string>> enginesRequired;

  // Throws OrvaneCore::DecodingError whose description is the first error:
  // a document above `maxBytes`, nested too deeply, not JSON, or any record
  // breaking its rules (only a model's "sampling" is lenient).
  static Catalogue decode(std::string_view document, std::size_t maxBytes = defaultMaxBytes);

  // nullptr stands for "none" in the lookups below; pointers point into this
  // catalogue.
  const CatalogueModel* model(std::string_view id) const;
  std::optional<std::pair<const CatalogueModel*, const CatalogueVariant*>> variant(std::string_view id) const;
  // Models whose draftFor names `target` (never the target itself), smallest
  // paramsB first (unknown last), ties by id.
  std::vector<CatalogueModel> draftModels(std::string_view target) const;
  // The coding pick falls back to the both pick when the coding model lists
  // no variant that works with the agent.
  const CatalogueModel* beginnerPick(HardwareKit::MemoryTier tier, UseCase useCase) const;
  // The model of the first variant matching a file or folder name (letter
  // case ignored), optionally within a known repository.
  const CatalogueModel* modelMatchingFile(std::string_view path, std::optional<std::string_view> repo) const;
  bool requiresNewerApp(const OrvaneCore::SemanticVersion& version) const { return version < minAppVersion; }

  // The document's JSON form: every record under its snake_case keys in
  // field order, optional fields only when present. The application itself
  // keeps the bytes it received and never writes a catalogue.
  OrvaneCore::JSON encoded() const;

  bool operator==(const Catalogue&) const = default;
};

// The document's key rule: "short_description" -> "shortDescription",
// "hf_downloads_30d" -> "hfDownloads30d", "swa_kv_heads" -> "swaKvHeads";
// keys without an inner underscore stay as they are.
std::string camelCaseKey(std::string_view wireKey);

}  // namespace CatalogKit

template <>
struct OrvaneCore::RawValues<CatalogKit::UseCase> {
  using U = CatalogKit::UseCase;
  static constexpr std::string_view typeName = "UseCase";
  static constexpr std::array<std::pair<U, std::string_view>, 3> table{{
      {U::chat, "chat"},
      {U::coding, "coding"},
      {U::both, "both"},
  }};
};
