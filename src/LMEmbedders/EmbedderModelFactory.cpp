/*
 * Loads a resolved model folder in a fixed order: config.json first, then the model its type
 * selects, then weights and tokenizer, and last the pooling, which needs the model. An error at a
 * step ends the load before a context is built.
 */
#include <LMEmbedders/EmbedderModelFactory.hpp>

#include <LMEmbedders/EmbedderRegistry.hpp>

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/loading/WeightsAndTokenizerLoading.hpp>

namespace LMEmbedders {

using LMCommon::ModelFactoryError;

namespace {

constexpr const char* configFileName = "config.json";

}  // namespace

std::shared_ptr<EmbedderModelFactory> EmbedderModelFactory::shared() {
  // Both registries are function-local statics finished before this one, so at exit they are
  // destroyed after this reference is dropped.
  static const std::shared_ptr<EmbedderModelFactory> factory =
      std::make_shared<EmbedderModelFactory>(EmbedderTypeRegistry::shared(), EmbedderRegistry::shared());
  return factory;
}

conc::Task<EmbedderModelContext> EmbedderModelFactory::_load(
    LMCommon::ResolvedModelConfiguration configuration,
    std::shared_ptr<const LMCommon::TokenizerLoader> tokenizerLoader) {
  const auto file =
      LMCommon::ModelConfigurationFile::read(configuration.modelDirectory / configFileName, configuration.name);
  // Both names refer into `file`, which must stay in the coroutine frame across the waits below.
  const std::string& bytes = file.bytes;
  const LMCommon::BaseConfiguration& base = file.base;

  std::shared_ptr<EmbeddingModel> model;
  // Only a DecodingError is rewrapped, to add the file and model names; other errors pass through
  // unchanged.
  try {
    model = co_await typeRegistry_.createModel(bytes, base.modelType);
  } catch (const LMCommon::DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(configFileName, configuration.name, error);
  }

  // Only the tokenizer is returned. The model is passed by reference, and the local pointer keeps
  // it alive during the wait.
  const auto perLayerQuantization = base.perLayerQuantization();
  std::shared_ptr<LMCommon::Tokenizer> tokenizer =
      co_await LMCommon::loadWeightsAndTokenizer(configuration, *model, perLayerQuantization, tokenizerLoader);

  // Stays empty when the tokenizer shares the model's folder.
  std::optional<LMCommon::TokenizerSource> tokenizerSource;
  if (configuration.tokenizerDirectory != configuration.modelDirectory)
    tokenizerSource = LMCommon::TokenizerSource::directory(configuration.tokenizerDirectory);
  // Records the local folder instead of a repository id, so the container's directory accessors
  // have a path to return.
  LMCommon::ModelConfiguration loaded(configuration.modelDirectory, tokenizerSource, configuration.defaultPrompt,
                                      configuration.extraEOSTokens, configuration.stopStrings,
                                      configuration.eosTokenIds, configuration.toolCallFormat);

  // Must come before the return statement, which moves `model` away.
  std::shared_ptr<Pooling> pooling = loadPooling(configuration.modelDirectory, *model);
  co_return EmbedderModelContext(std::move(loaded), std::move(model), std::move(tokenizer), std::move(pooling));
}

}  // namespace LMEmbedders
