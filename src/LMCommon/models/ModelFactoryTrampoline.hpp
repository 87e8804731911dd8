// How the runtime finds the text-model and vision-language factories without
// naming their frameworks: each framework registers a trampoline under its
// class name ("LMText.TrampolineModelFactory", "LMVision.TrampolineModelFactory")
// in a table of the program, and the model-factory registry looks it up there.
#pragma once

#include <LMCommon/models/ModelFactory.hpp>

#include <memory>
#include <string>

namespace LMCommon {

class ModelFactoryTrampoline {
 public:
  virtual ~ModelFactoryTrampoline() = default;
  // The framework's shared factory, or none.
  virtual std::shared_ptr<ModelFactory> modelFactory() const = 0;
};

// Registers `trampoline` under `className`, replacing an earlier one; null
// removes the name. Frameworks call it once when the program starts (from the
// program's start-up code: a static object of a static library may be left
// out by the linker).
void registerModelFactoryTrampoline(const std::string& className,
                                    std::shared_ptr<const ModelFactoryTrampoline> trampoline);
// The trampoline registered under `className`, or null.
std::shared_ptr<const ModelFactoryTrampoline> modelFactoryTrampoline(const std::string& className);

}  // namespace LMCommon
