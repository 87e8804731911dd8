/*
 * Gathers the factories and type checks of the linked frameworks into one value. Factories are
 * looked up once, when that value is made, so they must be registered before then.
 */
#include <MLXHelperEngine/ModelFamilies.hpp>

#include <LMCommon/models/ModelFactoryRegistry.hpp>
#include <LMCommon/models/ModelFactoryTrampoline.hpp>
#include <LMText/registry/LLMTypeRegistry.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>
#include <LMEmbedders/EmbedderTypeRegistry.hpp>

namespace MLXHelperEngine {

namespace {

// Null both when no trampoline has this class name and when the trampoline has no factory to give.
std::shared_ptr<LMCommon::ModelFactory> registeredFactory(const char* className) {
  auto trampoline = LMCommon::modelFactoryTrampoline(className);
  return trampoline ? trampoline->modelFactory() : nullptr;
}

}  // namespace

ModelFamilies ModelFamilies::installed() {
  ModelFamilies families;
  families.textFactory = registeredFactory(LMCommon::ModelFactoryRegistry::textTrampolineName);
  families.visionFactory = registeredFactory(LMCommon::ModelFactoryRegistry::visionTrampolineName);
  families.textTypes = typeCheck(LMText::LLMTypeRegistry::shared());
  families.visionTypes = typeCheck(LMVision::VLMTypeRegistry::shared());
  families.embedderTypes = typeCheck(LMEmbedders::EmbedderTypeRegistry::shared());
  return families;
}

conc::Task<bool> knows(ModelTypeCheck check, std::string modelType) {
  // Calling an empty std::function would throw, so a framework that is absent answers false here.
  if (!check) co_return false;
  co_return co_await check(std::move(modelType));
}

}  // namespace MLXHelperEngine
