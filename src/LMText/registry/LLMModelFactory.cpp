/*
 * Loads a text model from a resolved folder into a ready context: config.json selects and builds
 * the model, the weights and tokenizer follow, and an input processor joins them. The type
 * registry that builds models also answers LoRA metadata queries. One factory is shared by the
 * process, and a registered trampoline hands it out to code that knows only the common factory
 * registry.
 */
#include <LMText/registry/LLMModelFactory.hpp>

#include <LMCommon/models/FolderConventions.hpp>

#include <LMText/LLMModel.hpp>
#include <LMText/registry/LLMRegistry.hpp>
#include <LMText/registry/LLMTypeRegistry.hpp>
#include <LMText/LLMUserInputProcessor.hpp>

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/generation/GenerationConfigFile.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/models/ModelFactoryRegistry.hpp>
#include <LMCommon/loading/WeightsAndTokenizerLoading.hpp>

namespace LMText {

using LMCommon::ModelFactoryError;

namespace {

constexpr const char* configFileName = "config.json";

}  // namespace

std::shared_ptr<LLMModelFactory> LLMModelFactory::shared() {
  // Initialisation of a local static runs once even if several threads make the first call
  // together.
  static const std::shared_ptr<LLMModelFactory> factory = std::make_shared<LLMModelFactory>(
      LLMTypeRegistry::shared(), LLMRegistry::shared(), LMCommon::ChatConventionsRegistry::shared());
  return factory;
}

conc::Task<LMCommon::ModelContext> LLMModelFactory::_load(
    LMCommon::ResolvedModelConfiguration configuration,
    std::shared_ptr<const LMCommon::TokenizerLoader> tokenizerLoader) {
  const auto file =
      LMCommon::ModelConfigurationFile::read(configuration.modelDirectory / configFileName, configuration.name);
  // Both references point into the file record, which lives in the coroutine frame and so stays
  // valid across the awaits below.
  const std::string& bytes = file.bytes;
  const LMCommon::BaseConfiguration& base = file.base;

  std::shared_ptr<LMCommon::LanguageModel> model;
  try {
    model = co_await typeRegistry_.createModel(bytes, base.modelType);
  } catch (const LMCommon::DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(configFileName, configuration.name, error);
  }

  // Needs the built model as well as the base record, so it cannot move above the creation step.
  // The result supplies only the stop strings, end tokens, tool call format and reasoning settings
  // further down.
  const LMCommon::ResolvedModelConfiguration working =
      LMCommon::withFolderConventions(configuration, base, *model, conventionsRegistry_);

  const auto perLayerQuantization = base.perLayerQuantization();
  // Works on the model built above, and returns the tokenizer that the message generator choice
  // below depends on.
  std::shared_ptr<LMCommon::Tokenizer> tokenizer =
      co_await LMCommon::loadWeightsAndTokenizer(configuration, *model, perLayerQuantization, tokenizerLoader);

  // A generator set in the configuration wins, then the one an LLMModel offers for this tokenizer,
  // then the default.
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator = configuration.messageGenerator;
  if (!messageGenerator) {
    if (const auto* textModel = dynamic_cast<const LLMModel*>(model.get()))
      messageGenerator = textModel->messageGenerator(*tokenizer);
    else
      messageGenerator = std::make_shared<LMCommon::DefaultMessageGenerator>();
  }

  // Stays empty when the tokenizer shares the model folder. Paths are compared as written, so two
  // spellings of one folder count as different.
  std::optional<LMCommon::TokenizerSource> tokenizerSource;
  if (configuration.tokenizerDirectory != configuration.modelDirectory)
    tokenizerSource = LMCommon::TokenizerSource::directory(configuration.tokenizerDirectory);

  // Records the caller's own message generator, which stays null when the choice above fell to the
  // model or the default; the chosen one reaches the processor only.
  LMCommon::ModelConfiguration loaded(configuration.modelDirectory, tokenizerSource, configuration.defaultPrompt,
                                      configuration.extraEOSTokens, working.stopStrings, working.eosTokenIds,
                                      working.toolCallFormat, working.reasoningConfig, configuration.messageGenerator);

  // Has to be built before the return statement, which moves the configuration and tokenizer away.
  auto processor = std::make_shared<LLMUserInputProcessor>(tokenizer, loaded, messageGenerator);
  co_return LMCommon::ModelContext(std::move(loaded), std::move(model), std::move(processor), std::move(tokenizer));
}

conc::Task<std::optional<LMCommon::LoRAModelMetadata>> LLMModelFactory::loraMetadata(
    std::string configurationData) const {
  co_return co_await typeRegistry_.loraMetadata(std::move(configurationData));
}

std::shared_ptr<LMCommon::ModelFactory> TrampolineModelFactory::modelFactory() const {
  return LLMModelFactory::shared();
}

// Registers the trampoline, not the factory itself, so the shared factory is asked for only when
// modelFactory() is called.
void registerTrampolineModelFactory() {
  LMCommon::registerModelFactoryTrampoline(LMCommon::ModelFactoryRegistry::textTrampolineName,
                                           std::make_shared<TrampolineModelFactory>());
}

}  // namespace LMText
