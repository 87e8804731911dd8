// How well a library model would run on this machine, from what the library
// and the catalogue know of it, without opening its files: the label the
// model picker shows beside each model (a model labelled too big cannot be
// picked there). Pure functions.
#pragma once

#include <optional>

#include <FitKit/FitLabel.hpp>
#include <FitKit/ModelMemoryProfile.hpp>

namespace StorageKit {
struct LocalModel;
}
namespace CatalogKit {
struct CatalogueModel;
}
namespace HardwareKit {
struct HardwareSnapshot;
}

namespace Orvane {

class AppSettings;

// The model's memory profile: its stored shape, its size as the weights, a
// projector counted with 0 bytes, the catalogue's parameter counts when the
// catalogue model is given, and the stored cache layout when there is one.
// None when the layer count, KV heads or head size is unknown.
std::optional<FitKit::ModelMemoryProfile> libraryModelProfile(const StorageKit::LocalModel& model,
                                                              const CatalogKit::CatalogueModel* catalogueModel);

// The label for the model alone (nothing else loaded, one slot, no images):
// with the automatic context the estimator picks context and cache type
// (nothing fitting is too big); otherwise the chosen context, capped at the
// model's maximum, with the chosen or default cache type. Outside power mode
// a tight fit counts as too big. None when the profile is unknown.
std::optional<FitKit::FitLabel> libraryFitLabel(const StorageKit::LocalModel& model,
                                                const CatalogKit::CatalogueModel* catalogueModel,
                                                const HardwareKit::HardwareSnapshot& hardware,
                                                const AppSettings& settings);

}  // namespace Orvane
