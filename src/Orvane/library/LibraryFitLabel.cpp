/*
 * Works out a model's fit label in three steps: fitLabel gathers the catalogue entry, hardware and
 * settings from the root state, libraryModelProfile turns the stored facts into a memory profile,
 * and libraryFitLabel has the estimator judge it. An unknown shape ends the path early with no
 * label, which is different from a model that is known not to fit.
 */
#include <Orvane/library/LibraryFitLabel.hpp>

#include <algorithm>

#include <CatalogKit/CatalogueModel.hpp>
#include <FitKit/FitEstimator.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/LocalModel.hpp>

#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

using FitKit::FitLabel;

std::optional<FitKit::ModelMemoryProfile> libraryModelProfile(const StorageKit::LocalModel& model,
                                                              const CatalogKit::CatalogueModel* catalogueModel) {
  if (!model.layers || !model.kvHeads || !model.headDim) return std::nullopt;
  FitKit::ModelMemoryProfile profile;
  // The stored size stands for the memory the weights need, since no file is opened to measure
  // them.
  profile.weightsBytes = model.sizeBytes;
  profile.layers = *model.layers;
  profile.kvHeads = *model.kvHeads;
  profile.headDim = *model.headDim;
  if (catalogueModel) {
    profile.totalParamsB = catalogueModel->paramsB;
    // The architecture is optional by itself, so a profile can carry a total parameter count
    // without the mixture-of-experts figures.
    if (const auto& architecture = catalogueModel->architecture) {
      profile.moeActiveParamsB = architecture->moeActiveB;
      profile.moeExpertFraction = architecture->moeExpertFraction;
    }
  }
  // The library does not keep the projector's size; it counts as present.
  profile.hasVisionProjector = model.mmprojPath.has_value();
  profile.mmprojBytes = 0;
  profile.maxContext = model.maxContext;
  if (const auto layout = model.kvLayout()) profile.setKVLayout(*layout);
  return profile;
}

std::optional<FitLabel> libraryFitLabel(const StorageKit::LocalModel& model,
                                        const CatalogKit::CatalogueModel* catalogueModel,
                                        const HardwareKit::HardwareSnapshot& hardware, const AppSettings& settings) {
  const auto profile = libraryModelProfile(model, catalogueModel);
  if (!profile) return std::nullopt;
  const OrvaneCore::KVQuant kvQuant =
      settings.effectiveKVQuant().value_or(FitKit::FitEstimator::defaultKVQuant(hardware, model.engine));
  const std::int64_t context = settings.effectiveContextTokens();

  FitLabel label = FitLabel::tooBig;
  // Any context below 1, so 0 as well, means the automatic choice; kvQuant is not used on this
  // branch.
  if (context < 1) {
    // The automatic choice brings its own cache type.
    const auto chosen = FitKit::FitEstimator::autoContext(*profile, hardware, model.engine, 0, 0, 1);
    if (!chosen) return FitLabel::tooBig;
    label = chosen->result.label;
  } else {
    FitKit::FitRequest request;
    request.profile = *profile;
    // With 32768 tokens chosen and a maximum of 8192, the estimate uses 8192; with no known
    // maximum it uses the full 32768.
    request.contextTokens = model.maxContext ? std::min(context, *model.maxContext) : context;
    request.kvCacheQuant = kvQuant;
    request.engine = model.engine;
    request.hardware = hardware;
    request.alreadyLoadedBytes = 0;
    request.parallelSlots = 1;
    request.expectedImages = 0;
    request.cpuMoELayers = 0;
    label = FitKit::FitEstimator::estimate(request).label;
  }
  // Applies to both branches, so an automatic context that only just fits is refused outside power
  // mode too.
  if (label == FitLabel::tight && settings.mode() != AppMode::power) return FitLabel::tooBig;
  return label;
}

std::optional<FitLabel> LibraryFlow::fitLabel(const StorageKit::LocalModel& model) const {
  static const HardwareKit::HardwareSnapshot noHardware{};  // when the launch found no facts
  // The local optional owns the catalogue entry whose address is passed below, so it must live
  // until the call returns. An unknown identifier or an absent catalogue gives a null pointer, and
  // the profile then goes without parameter counts.
  const auto catalogue = model.catalogueModelID ? catalogueModel(*model.catalogueModelID) : std::nullopt;
  return libraryFitLabel(model, catalogue ? &*catalogue : nullptr, state_.hardware() ? *state_.hardware() : noHardware,
                         state_.settings());
}

}  // namespace Orvane
