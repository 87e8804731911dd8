/*
 * Keeps the process-wide drafter registries and the known drafter configurations as function-local
 * statics, each built on first use.
 */
#include <LMCommon/speculative/MTPDrafterRegistries.hpp>

namespace LMCommon {

MTPDrafterModelTypeRegistry& MTPDrafterTypeRegistry::shared() {
  static MTPDrafterModelTypeRegistry registry;
  return registry;
}

const ModelConfiguration& MTPDrafterRegistry::gemma4_26B_assistant_bf16() {
  static const ModelConfiguration configuration("mlx-community/gemma-4-26B-A4B-it-assistant-bf16", "main");
  return configuration;
}

const ModelConfiguration& MTPDrafterRegistry::gemma4_31B_assistant_bf16() {
  static const ModelConfiguration configuration("mlx-community/gemma-4-31B-it-assistant-bf16", "main");
  return configuration;
}

MTPDrafterRegistry& MTPDrafterRegistry::shared() {
  // Calling the two functions here builds their configurations before the registry that takes
  // them, so no initialisation order between files is relied on.
  static MTPDrafterRegistry registry({gemma4_26B_assistant_bf16(), gemma4_31B_assistant_bf16()});
  return registry;
}

}  // namespace LMCommon
