// The vision-language model factory: turns a local folder whose config.json
// names a vision model type into a loaded model with its input processor,
// tokenizer and serving conventions; and the trampoline through which the
// model-factory registry finds it by the class name
// "LMVision.TrampolineModelFactory".
#pragma once

#include <LMVision/registry/ProcessorConfigurationLoading.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/models/AbstractModelRegistry.hpp>
#include <LMCommon/models/ChatConventions.hpp>
#include <LMCommon/models/ModelFactory.hpp>
#include <LMCommon/models/ModelFactoryTrampoline.hpp>

#include <memory>
#include <string>

namespace LMVision {

class VLMModelFactory : public LMCommon::ModelContainerFactory {
 public:
  // The registries must outlive the factory.
  VLMModelFactory(VLMModelTypeRegistry& typeRegistry, LMCommon::ProcessorTypeRegistry& processorRegistry,
                  const LMCommon::AbstractModelRegistry& modelRegistry,
                  const LMCommon::ChatConventionsRegistry& conventionsRegistry,
                  const VLMProcessorLoadingRegistry& processorLoadingRegistry)
      : typeRegistry_(typeRegistry),
        processorRegistry_(processorRegistry),
        modelRegistry_(modelRegistry),
        conventionsRegistry_(conventionsRegistry),
        processorLoadingRegistry_(processorLoadingRegistry) {}

  // Over the five shared registries; made once on first use.
  static std::shared_ptr<VLMModelFactory> shared();

  const LMCommon::AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }

  // Reads config.json, builds the model its "model_type" names, settles the
  // end-of-sequence ids, stop strings and conventions, then loads the
  // weights while the tokenizer and the processor configuration load beside
  // them, and builds the input processor. Nothing of a failed load survives:
  // outstanding loads are cancelled and awaited before the error is thrown.
  conc::Task<LMCommon::ModelContext> _load(LMCommon::ResolvedModelConfiguration configuration,
                                           std::shared_ptr<const LMCommon::TokenizerLoader> tokenizerLoader) override;

  // The bare model that the bytes of a config.json describe.
  conc::Task<std::shared_ptr<LMCommon::LanguageModel>> instantiateModel(std::string configurationData);

 private:
  VLMModelTypeRegistry& typeRegistry_;
  LMCommon::ProcessorTypeRegistry& processorRegistry_;
  const LMCommon::AbstractModelRegistry& modelRegistry_;
  const LMCommon::ChatConventionsRegistry& conventionsRegistry_;
  const VLMProcessorLoadingRegistry& processorLoadingRegistry_;
};

class TrampolineModelFactory : public LMCommon::ModelFactoryTrampoline {
 public:
  // VLMModelFactory::shared(), the same instance every time.
  std::shared_ptr<LMCommon::ModelFactory> modelFactory() const override;
};

// Registers TrampolineModelFactory under "LMVision.TrampolineModelFactory".
// The program calls it once at start-up.
void registerTrampolineModelFactory();

}  // namespace LMVision
