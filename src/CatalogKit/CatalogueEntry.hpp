// What the application shows of one catalogue model on this machine: the
// variant that suits it among the installed engines with its fit, the use
// cases it is picked for at this memory tier, the engine's support for its
// architecture and each installed engine's own choice. Also the filters and
// orders of the models window and the ranking that builds the list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CatalogKit/Catalogue.hpp>
#include <CatalogKit/CatalogueFit.hpp>
#include <CatalogKit/EngineSupport.hpp>

namespace CatalogKit {

struct CatalogueEntry {
  struct Choice {
    CatalogueVariant variant;
    PreDownloadFit fit;
    EngineSupportStatus support = EngineSupportStatus::unknown;
    bool operator==(const Choice&) const = default;
  };

  CatalogueModel model;
  std::optional<CatalogueVariant> variant;  // absent when no installed engine has one
  std::optional<PreDownloadFit> fit;        // present exactly with a variant
  std::vector<UseCase> pickedFor;           // chat, coding, both order
  EngineSupportStatus support = EngineSupportStatus::unknown;
  std::map<OrvaneCore::EngineID, Choice> byEngine;

  const std::string& id() const { return model.id; }
  bool isPicked() const { return !pickedFor.empty(); }
  // The entry as it runs on `engine`, or nothing when that engine has no
  // variant of the model.
  std::optional<CatalogueEntry> switched(OrvaneCore::EngineID engine) const;

  bool operator==(const CatalogueEntry&) const = default;
};

enum class CatalogueSort { suggested, mostDownloaded, newest, smallest, largest, name };

inline constexpr std::array<CatalogueSort, 6> allCatalogueSorts{CatalogueSort::suggested, CatalogueSort::mostDownloaded,
                                                                CatalogueSort::newest,    CatalogueSort::smallest,
                                                                CatalogueSort::largest,   CatalogueSort::name};

// "Suggested", "Most downloaded", …
std::string_view title(CatalogueSort sort);
// Whether `a` comes before `b` under the sort (`suggested` answers as
// `mostDownloaded`; `sorted` uses the suggested order for it).
bool precedes(CatalogueSort sort, const CatalogueEntry& a, const CatalogueEntry& b);

struct CatalogueFilter {
  bool fitsMyMac = false;
  bool recommendedOnly = false;
  std::set<OrvaneCore::ModelCapabilities::Kind> capabilities;
  std::optional<OrvaneCore::EngineID> engine;
  std::string search;

  // Fitting and recommended models only.
  static CatalogueFilter standard() { return {true, true, {}, std::nullopt, ""}; }

  // `search` is the filter's search text already trimmed.
  bool matches(const CatalogueEntry& entry, bool beginner, std::string_view search) const;

  bool operator==(const CatalogueFilter&) const = default;
};

namespace CatalogueRanker {

// Sizes of a model worth starting with while a larger pick downloads.
inline constexpr std::uint64_t quickStartMinBytes = 2'000'000'000;
inline constexpr std::uint64_t quickStartMaxBytes = 5'000'000'000;

std::vector<CatalogueEntry> entries(const Catalogue& catalogue, const HardwareKit::HardwareSnapshot& hardware,
                                    const std::set<OrvaneCore::EngineID>& installed,
                                    const std::optional<EngineSupport>& support);
// Picks first, then recommended models, then the rest; each group by
// downloads, then by name; stable.
std::vector<CatalogueEntry> rank(std::vector<CatalogueEntry> entries);
bool precedes(const CatalogueEntry& a, const CatalogueEntry& b);
std::vector<CatalogueEntry> sorted(std::vector<CatalogueEntry> entries, CatalogueSort sort);
std::vector<CatalogueEntry> filtered(const std::vector<CatalogueEntry>& entries, const CatalogueFilter& filter,
                                     bool beginner);
// A smaller model that runs well, to start with while `current` downloads;
// nothing when `current` is small already or nothing qualifies.
std::optional<CatalogueEntry> quickStartPick(const std::vector<CatalogueEntry>& entries,
                                             const std::optional<CatalogueEntry>& current, UseCase useCase);

}  // namespace CatalogueRanker

}  // namespace CatalogKit

template <>
struct OrvaneCore::RawValues<CatalogKit::CatalogueSort> {
  using S = CatalogKit::CatalogueSort;
  static constexpr std::string_view typeName = "CatalogueSort";
  static constexpr std::array<std::pair<S, std::string_view>, 6> table{{
      {S::suggested, "suggested"},
      {S::mostDownloaded, "most_downloaded"},
      {S::newest, "newest"},
      {S::smallest, "smallest"},
      {S::largest, "largest"},
      {S::name, "name"},
  }};
};
