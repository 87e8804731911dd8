// Turns a drafter folder into a loaded multi-token-prediction drafter: reads
// config.json, builds the drafter its "model_type" names through the drafter
// type registry, loads its weights and wraps it in a container. A drafter has
// no tokenizer of its own; it works on the main model's token ids.
#pragma once

#include <LMCommon/speculative/MTPDrafterContainer.hpp>
#include <LMCommon/speculative/MTPDrafterRegistries.hpp>
#include <LMCommon/models/ModelFactory.hpp>

#include <memory>

namespace LMCommon {

class MTPDrafterModelFactory : public GenericModelFactory<MTPDrafterContext, MTPDrafterContainer> {
 public:
  // Both registries must outlive the factory.
  MTPDrafterModelFactory(MTPDrafterModelTypeRegistry& typeRegistry, const AbstractModelRegistry& modelRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry) {}

  // Over MTPDrafterTypeRegistry::shared() and MTPDrafterRegistry::shared();
  // made once on first use.
  static std::shared_ptr<MTPDrafterModelFactory> shared();

  MTPDrafterModelTypeRegistry& typeRegistry() const { return typeRegistry_; }
  const AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }

  // ModelFactoryError for an unreadable config.json (configurationFileError),
  // an undecodable one or a creator's decoding failure
  // (configurationDecodingError) and an unknown model type
  // (unsupportedModelType); the weight loader's error unchanged. The
  // tokenizer loader is not used.
  conc::Task<MTPDrafterContext> _load(ResolvedModelConfiguration configuration,
                                      std::shared_ptr<const TokenizerLoader> tokenizerLoader) override;
  std::shared_ptr<MTPDrafterContainer> _wrap(const MTPDrafterContext& context) const override {
    return std::make_shared<MTPDrafterContainer>(context);
  }

 private:
  MTPDrafterModelTypeRegistry& typeRegistry_;
  const AbstractModelRegistry& modelRegistry_;
};

}  // namespace LMCommon
