// The model frameworks that this helper build holds: the shared text and
// vision-language factories and the questions "has this framework a creator
// for that model type?" for the text, vision and embedding type registries.
// The backend and the version record take them from here, so that tests can
// hand in frameworks of their own.
#pragma once

#include <LMCommon/models/ModelFactory.hpp>
#include <LMCommon/models/ModelTypeRegistry.hpp>

#include <conc/Task.hpp>

#include <functional>
#include <memory>
#include <string>

namespace MLXHelperEngine {

// Asks one type registry whether it has a creator for a model type.
using ModelTypeCheck = std::function<conc::Task<bool>(std::string modelType)>;

// The check of a registry that outlives it.
template <class Model>
ModelTypeCheck typeCheck(LMCommon::ModelTypeRegistry<Model>& registry) {
  return [&registry](std::string modelType) { return registry.contains(std::move(modelType)); };
}

struct ModelFamilies {
  // Null when the framework is not part of this build.
  std::shared_ptr<LMCommon::ModelFactory> textFactory;
  std::shared_ptr<LMCommon::ModelFactory> visionFactory;
  // Empty when the framework is not part of this build: it knows no type.
  ModelTypeCheck textTypes;
  ModelTypeCheck visionTypes;
  ModelTypeCheck embedderTypes;

  // The frameworks of the program: the factories registered under their
  // trampoline class names (the program registers them at start-up) and
  // the shared type registries of the frameworks that are linked in.
  static ModelFamilies installed();
};

// False for a check that is empty.
conc::Task<bool> knows(ModelTypeCheck check, std::string modelType);

}  // namespace MLXHelperEngine
