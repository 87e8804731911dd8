// The model repositories the text side knows by id, each with the conventions
// its folder alone does not give: a sample prompt, an extra end-of-sequence
// token for some families and a tool-call format for a few.
#pragma once

#include <LMCommon/models/AbstractModelRegistry.hpp>

#include <vector>

namespace LMText {

class LLMRegistry : public LMCommon::AbstractModelRegistry {
 public:
  LLMRegistry() = default;
  explicit LLMRegistry(const std::vector<LMCommon::ModelConfiguration>& modelConfigurations)
      : LMCommon::AbstractModelRegistry(modelConfigurations) {}

  // Filled from all() on first use; lives until the process ends.
  static LLMRegistry& shared();

  // A fresh copy of every known configuration, in a fixed order.
  static std::vector<LMCommon::ModelConfiguration> all();
};

}  // namespace LMText
