/*
 * Loads a drafter in three steps that depend on each other: read the configuration file, create
 * the model its type names, then fill that model with weights. The quantization used for the
 * weights comes from the same configuration file.
 */
#include <LMCommon/speculative/MTPDrafterModelFactory.hpp>

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/loading/WeightLoading.hpp>

namespace LMCommon {

namespace {

constexpr const char* configFileName = "config.json";

}  // namespace

std::shared_ptr<MTPDrafterModelFactory> MTPDrafterModelFactory::shared() {
  static const std::shared_ptr<MTPDrafterModelFactory> factory =
      std::make_shared<MTPDrafterModelFactory>(MTPDrafterTypeRegistry::shared(), MTPDrafterRegistry::shared());
  return factory;
}

conc::Task<MTPDrafterContext> MTPDrafterModelFactory::_load(ResolvedModelConfiguration configuration,
                                                            std::shared_ptr<const TokenizerLoader>) {
  const auto file = ModelConfigurationFile::read(configuration.modelDirectory / configFileName, configuration.name);
  // These references point into `file`, which lives in the coroutine and so stays valid across the
  // awaits below.
  const std::string& bytes = file.bytes;
  const BaseConfiguration& base = file.base;

  std::shared_ptr<MTPDrafterModel> model;
  try {
    // The try block covers creation alone, so errors from reading the file or loading weights pass
    // through without being reworded.
    model = co_await typeRegistry_.createModel(bytes, base.modelType);
  } catch (const DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(configFileName, configuration.name, error);
  }

  co_await loadWeightsAsync(configuration.modelDirectory, *model, std::nullopt, base.perLayerQuantization(),
                            configuration.weightFileSelection);
  co_return MTPDrafterContext{ModelConfiguration(configuration.modelDirectory), std::move(model)};
}

}  // namespace LMCommon
