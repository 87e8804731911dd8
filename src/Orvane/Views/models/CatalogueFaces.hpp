// What the Models screen shows of the catalogue, worked out as data: the
// filter the list applies in each mode, its body, footer and rows; a model's
// detail page with its variant choice, fit and removal; and the memory
// breakdown of a fit.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QVariantList>
#include <QVariantMap>

#include <CatalogKit/CatalogueEntry.hpp>
#include <CatalogKit/CatalogueStore.hpp>
#include <OrvaneCore/net/DeepLink.hpp>

namespace Orvane {
class AppState;
class DownloadsFlow;
}  // namespace Orvane

namespace OrvaneViews {

// Beginner mode forces both toggles on and no engine; search and
// capabilities are the filter's own in both modes.
CatalogKit::CatalogueFilter effectiveFilter(const CatalogKit::CatalogueFilter& filter, bool power);
// What "Clear Filters" sets: everything off in power mode, the default in
// beginner mode.
CatalogKit::CatalogueFilter clearedFilter(bool power);
// The entries listed, filtered and in the stored sort order.
std::vector<CatalogKit::CatalogueEntry> shownEntries(const Orvane::AppState& state,
                                                     const CatalogKit::CatalogueFilter& filter);
// "Any capability", else the chosen labels sorted as texts and joined by ", ".
std::string capabilitySummary(const std::set<OrvaneCore::ModelCapabilities::Kind>& kinds);
// "Couldn't check for new models: …" for a failed refresh over a catalogue
// that is there; none offline or without a catalogue.
std::optional<std::string> catalogueFooter(const CatalogKit::CatalogueState& state);

// {body: offline|list|noMatch, noMatchDetail, footer, power, refreshEnabled,
//  capabilitySummary, rows}.
QVariantMap catalogueListFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads,
                              const CatalogKit::CatalogueFilter& filter);
// {id, name, picked, shortDescription, format, size, quant, speed, chips,
//  fit (empty for none), action (none without a variant)}.
QVariantMap catalogueRowFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads,
                             const CatalogKit::CatalogueEntry& entry);

// The first entry of the model id, in catalogue order.
std::optional<CatalogKit::CatalogueEntry> catalogueEntry(const Orvane::AppState& state, const std::string& id);

// Power mode: every variant of a known engine; beginner mode: the pick only.
std::vector<CatalogKit::CatalogueVariant> shownVariants(const CatalogKit::CatalogueEntry& entry, bool power);
// The chosen variant when shown, else the pick, else the first shown.
std::optional<CatalogKit::CatalogueVariant> selectedVariant(const CatalogKit::CatalogueEntry& entry, bool power,
                                                            const std::optional<std::string>& variantID);
// The fit at the automatic context, or at the settings' context lowered to
// the model's longest.
std::optional<CatalogKit::PreDownloadFit> selectedFit(const Orvane::AppState& state,
                                                      const CatalogKit::CatalogueModel& model,
                                                      const CatalogKit::CatalogueVariant& variant);
// A model link's variant for this entry when it is one of its supported
// variants; none leaves the choice as it is.
std::optional<std::string> linkedVariant(const std::optional<OrvaneCore::DeepLinkTarget>& target,
                                         const CatalogKit::CatalogueEntry& entry);
// "7B parameters", "0.6B parameters", "1.3B parameters".
std::string parametersText(double billions);
// {name, picked, facts: [{text, link}], gatedNote, chips, hasVariant,
//  picker: [{id, title}] (empty without one), selectedID, engineNotice,
//  format, fit, size, speed, action, removal: {title, help, dialogTitle,
//  message, button} (absent without a library model), explanation,
//  breakdown (power mode), downloadError, description, descriptionIsMarkdown,
//  repoURL}.
QVariantMap modelDetailFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads,
                            const CatalogKit::CatalogueEntry& entry, const std::optional<std::string>& variantID);
// {rows: [{label, value}] (a divider row has label "-"), roughNote}.
QVariantMap fitBreakdownFace(const CatalogKit::PreDownloadFit& fit);

}  // namespace OrvaneViews
