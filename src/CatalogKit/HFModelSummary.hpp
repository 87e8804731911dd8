// One result of a Hugging Face model search, the search's sort orders, a
// repository's access gate, and what a repository's name tells: its
// parameter count and whether it evidently holds no chat model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

namespace CatalogKit {

enum class HFSearchSort { downloads, trending, recentlyUpdated, newest };

inline constexpr std::array<HFSearchSort, 4> allHFSearchSorts{HFSearchSort::downloads, HFSearchSort::trending,
                                                              HFSearchSort::recentlyUpdated, HFSearchSort::newest};

std::string_view title(HFSearchSort sort);

enum class HFGated { open, automatic, manual };

// true → automatic, false → open; "manual" → manual, "false" → open, any
// other text → automatic; anything else throws OrvaneCore::DecodingError.
HFGated decodeHFGated(const OrvaneCore::JSON& value);

struct HFModelSummary {
  std::string id;  // owner/name
  std::int64_t downloads = 0;
  std::int64_t likes = 0;
  std::vector<std::string> tags{};
  std::optional<std::string> pipelineTag{};
  std::optional<std::string> libraryName{};
  HFGated gated = HFGated::open;
  std::optional<OrvaneCore::Date> lastModified{};  // createdAt when the hub gives none
  std::optional<OrvaneCore::Date> createdAt{};
  std::optional<std::uint64_t> safetensorsBytes{};  // from the parameter counts per data type

  // One result object of the hub's answer; throws OrvaneCore::DecodingError.
  static HFModelSummary fromJSON(const OrvaneCore::JSON& json);

  // The first "license:" tag without its prefix.
  std::optional<std::string> licence() const;
  std::optional<double> paramsB() const;
  bool isNonChat() const;

  bool operator==(const HFModelSummary&) const = default;
};

namespace HFModelName {
// The largest "<number>B" in the last path component (7 for
// "Model2.5-7B-Instruct", 30 for "Mixture-30B-A3B"); nothing without one.
std::optional<double> paramsB(std::string_view name);
// Embedders, rerankers, speech, image and translation models, by tag or by
// a fragment of the repository's name.
bool isNonChat(std::string_view id, const std::vector<std::string>& tags);
}  // namespace HFModelName

// An RFC 3339 date-time with or without fractional seconds; nothing for any
// other text, a bare date included.
std::optional<OrvaneCore::Date> parseHubDate(std::string_view text);

}  // namespace CatalogKit

template <>
struct OrvaneCore::RawValues<CatalogKit::HFSearchSort> {
  using S = CatalogKit::HFSearchSort;
  static constexpr std::string_view typeName = "HFSearchSort";
  static constexpr std::array<std::pair<S, std::string_view>, 4> table{{
      {S::downloads, "downloads"},
      {S::trending, "trendingScore"},
      {S::recentlyUpdated, "lastModified"},
      {S::newest, "createdAt"},
  }};
};
