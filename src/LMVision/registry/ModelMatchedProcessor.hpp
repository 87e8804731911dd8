// A processor that can only work with a model of matching sizes; the vision
// model factory asks it once both are made, before the model is handed out.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

namespace LMVision {

class ModelMatchedProcessor {
 public:
  virtual ~ModelMatchedProcessor() = default;
  // Throws ModelFactoryError::invalidConfiguration when the model cannot
  // take what this processor produces.
  virtual void checkModel(const LMCommon::LanguageModel& model) const = 0;
};

}  // namespace LMVision
