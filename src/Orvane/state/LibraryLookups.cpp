// The root state's derived reads on its copy of the model library: a library
// model by its identifier, and whether a library model is loaded. Views and
// flows alike read them; each read registers the properties it reads.
#include <algorithm>

#include <Orvane/state/AppState.hpp>

namespace Orvane {

using StorageKit::LocalModel;

std::optional<LocalModel> AppState::libraryModel(std::string_view id) const {
  for (const auto& model : models.libraryModels()) {
    if (model.id == id) return model;
  }
  return std::nullopt;
}

bool AppState::isLoaded(const LocalModel& model) const {
  return std::ranges::any_of(models.loadedModels(),
                             [&](const EngineKit::LoadedModel& m) { return m.request.modelID.rawValue() == model.id; });
}

}  // namespace Orvane
