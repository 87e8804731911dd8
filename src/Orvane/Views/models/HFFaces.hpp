// What the Hugging Face search and repository views show, worked out as data:
// a result row's counts, dates, rough fit and small-for-coding note; the
// empty state's title; and a repository's header, notes and file groups with
// the variant each group downloads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QVariantMap>

#include <CatalogKit/HFFileGroup.hpp>
#include <CatalogKit/HFModelConfig.hpp>
#include <CatalogKit/HFModelSummary.hpp>
#include <CatalogKit/HFRepoDetail.hpp>

namespace Orvane {
class AppState;
class DownloadsFlow;
}  // namespace Orvane
namespace HardwareKit {
struct HardwareSnapshot;
}

namespace OrvaneViews {

// "Released 3 months ago · updated yesterday"; none without dates.
std::optional<std::string> hfDatesText(const CatalogKit::HFModelSummary& repo,
                                       std::chrono::system_clock::time_point now);
// "No models found" for an empty query, else "No results for “…”" as typed.
std::string hfEmptyTitle(const std::string& query);
// {id, gated, smallNote, counts, dates, fit (empty without), fitTooltip}.
QVariantMap hfSearchRowFace(const CatalogKit::HFModelSummary& repo, bool mlx,
                            const HardwareKit::HardwareSnapshot* hardware, std::chrono::system_clock::time_point now);

// One downloadable group of an opened repository, with its variant.
struct HFGroupChoice {
  CatalogKit::HFFileGroup group;
  CatalogKit::CatalogueVariant variant;
  CatalogKit::PreDownloadFit fit;
};
std::vector<HFGroupChoice> hfGroupChoices(const Orvane::AppState& state, const std::string& repo, bool mlx,
                                          const CatalogKit::HFRepoDetail& detail,
                                          const std::optional<CatalogKit::HFModelConfig>& config);
// {title, licence, licenceLink, architecture, maxContext, pageURL, gatedNote,
//  engineNote, projectorNote, emptyText, groups: [{id, name, facts: [{text,
//  warning}], smallNote, fit, fitTooltip, action (complete groups only)}]}.
QVariantMap hfRepoFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads, const std::string& repo,
                       bool mlx, const CatalogKit::HFRepoDetail& detail,
                       const std::optional<CatalogKit::HFModelConfig>& config);

}  // namespace OrvaneViews
