// Where multi-token-prediction drafters come from: the type registry that
// builds a drafter from the "model_type" of its config.json (empty until the
// drafter families register their creators), and the repositories of known
// drafters.
#pragma once

#include <LMCommon/models/AbstractModelRegistry.hpp>
#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMCommon/models/ModelTypeRegistry.hpp>

#include <vector>

namespace LMCommon {

using MTPDrafterModelTypeRegistry = ModelTypeRegistry<MTPDrafterModel>;

struct MTPDrafterTypeRegistry {
  // Empty on first use; it only grows, through the families' registration
  // entry points, which a host calls before it loads a drafter.
  static MTPDrafterModelTypeRegistry& shared();
};

class MTPDrafterRegistry : public AbstractModelRegistry {
 public:
  MTPDrafterRegistry() = default;
  explicit MTPDrafterRegistry(const std::vector<ModelConfiguration>& modelConfigurations)
      : AbstractModelRegistry(modelConfigurations) {}

  // Filled with the two assistant drafters on first use.
  static MTPDrafterRegistry& shared();

  static const ModelConfiguration& gemma4_26B_assistant_bf16();
  static const ModelConfiguration& gemma4_31B_assistant_bf16();
};

}  // namespace LMCommon
