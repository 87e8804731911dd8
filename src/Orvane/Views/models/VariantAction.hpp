// The one action control of a downloadable variant, chosen afresh from the
// root state on every read: Loaded, Load, the download's status, Check for
// Engine Update, or Download; and what pressing it does.
#pragma once

#include <optional>

#include <QVariantMap>

#include <CatalogKit/CatalogueModel.hpp>
#include <CatalogKit/EngineSupport.hpp>
#include <FitKit/FitLabel.hpp>

namespace Orvane {
class AppState;
class DownloadsFlow;
class EngineUpdates;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

struct VariantActionInput {
  CatalogKit::CatalogueVariant variant;
  std::optional<CatalogKit::CatalogueModel> model;
  std::optional<FitKit::FitLabel> fit;
  bool compact = false;
  // The caller's verdict; none lets the model's architecture decide.
  std::optional<CatalogKit::EngineSupportStatus> support;
};

// Whether the installed engine is too old for the variant.
bool variantNeedsEngineUpdate(const Orvane::AppState& state, const VariantActionInput& input);
// The variant's download size: "about 1.1 GB" for a catalogue variant, whose
// figures are estimates until the hub's listing gives the files' sizes;
// exact for a variant made from that listing ("hf:").
std::string variantSizeText(const CatalogKit::CatalogueVariant& variant);

// {kind: loaded|load|status|engineUpdate|download, title, symbol, enabled,
//  help, controlSize: small|regular, canChat, status (the download status
//  face, for kind status)}.
QVariantMap variantActionFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads,
                              const VariantActionInput& input);

// Does what the control shows: loads, checks for engine updates or starts
// the download. Nothing for Loaded, a disabled control or the status (whose
// own buttons pause, resume and retry).
void pressVariantAction(Orvane::AppState& state, Orvane::LoadRoad& loading, Orvane::EngineUpdates& engines,
                        Orvane::DownloadsFlow& downloads, const VariantActionInput& input);

}  // namespace OrvaneViews
