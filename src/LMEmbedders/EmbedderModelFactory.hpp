// Turns a model folder into a loaded embedding model: reads config.json,
// builds the model its "model_type" names, loads weights and tokenizer side
// by side, picks the pooling, and wraps the result in a container.
#pragma once

#include <LMEmbedders/EmbedderModelContainer.hpp>
#include <LMEmbedders/EmbedderModelContext.hpp>
#include <LMEmbedders/EmbedderTypeRegistry.hpp>

#include <LMCommon/models/AbstractModelRegistry.hpp>
#include <LMCommon/models/ModelFactory.hpp>

#include <memory>

namespace LMEmbedders {

class EmbedderModelFactory : public LMCommon::GenericModelFactory<EmbedderModelContext, EmbedderModelContainer> {
 public:
  // Both registries must outlive the factory.
  EmbedderModelFactory(EmbedderModelTypeRegistry& typeRegistry, const LMCommon::AbstractModelRegistry& modelRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry) {}

  // Over EmbedderTypeRegistry::shared() and EmbedderRegistry::shared(); made
  // once on first use.
  static std::shared_ptr<EmbedderModelFactory> shared();

  const LMCommon::AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }

  // Fails with ModelFactoryError for an unreadable or undecodable config.json
  // and an unknown model type, or with the weight loader's or the tokenizer
  // loader's error; no partial context is returned.
  conc::Task<EmbedderModelContext> _load(LMCommon::ResolvedModelConfiguration configuration,
                                         std::shared_ptr<const LMCommon::TokenizerLoader> tokenizerLoader) override;
  // A new container over a copy of the context.
  std::shared_ptr<EmbedderModelContainer> _wrap(const EmbedderModelContext& context) const override {
    return std::make_shared<EmbedderModelContainer>(context);
  }

 private:
  EmbedderModelTypeRegistry& typeRegistry_;
  const LMCommon::AbstractModelRegistry& modelRegistry_;
};

}  // namespace LMEmbedders
