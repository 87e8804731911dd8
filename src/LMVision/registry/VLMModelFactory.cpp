/*
 * Loads a vision-language model folder into a ready ModelContext and makes that loader reachable
 * through a trampoline. _load builds the model from config.json first, because the serving
 * conventions and the weight loading both work on the built object. It then loads the weights
 * itself while two spawned tasks fetch the tokenizer and the processor configuration, and awaits
 * these in that order. The input processor comes last, since it needs the results of both tasks.
 * The factory holds its registries by reference only, and the spawned processor task borrows one
 * of them, so an early exit has to wait for the tasks still running.
 */
#include <LMVision/registry/VLMModelFactory.hpp>

#include <LMCommon/models/FolderConventions.hpp>

#include <LMVision/registry/ModelMatchedProcessor.hpp>
#include <LMVision/registry/VLMRegistry.hpp>

#include <LMCommon/generation/GenerationConfigFile.hpp>
#include <LMCommon/input/MessageGeneratorUserInputProcessor.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/loading/WeightLoading.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/models/ModelFactoryRegistry.hpp>

#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <exception>

namespace LMVision {

using LMCommon::ModelFactoryError;

namespace {

// Serves both as the file to read below the model directory and as the file name in decoding
// errors, so the two always agree.
constexpr const char* configFileName = "config.json";

// Wraps the synchronous loadProcessorConfiguration in a coroutine so that it can be spawned. The
// directory and the context are taken by value and live in the coroutine frame; the registry is
// only referenced and must outlive the task.
conc::Task<VLMProcessorConfiguration> processorConfigurationTask(std::filesystem::path modelDirectory,
                                                                 VLMProcessorLoadingContext context,
                                                                 const VLMProcessorLoadingRegistry& registry) {
  co_return loadProcessorConfiguration(modelDirectory, context, registry);
}

// The errors of the processor configuration step as the factory reports them.
[[noreturn]] void rethrowProcessorConfigurationError(std::exception_ptr error, const std::string& modelName) {
  // Rethrowing the stored pointer is what allows its type to be matched by the handlers. An
  // exception that fits neither of them leaves this function unchanged.
  try {
    std::rethrow_exception(error);
  } catch (const ProcessorConfigError& e) {
    // A ProcessorConfigError that carries a decoding error is reported as bad content of the named
    // file; one without is reported as a file error with its description.
    if (e.decodingError())
      throw ModelFactoryError::configurationDecodingError(e.filename(), modelName, *e.decodingError());
    throw ModelFactoryError::configurationFileError(e.filename(), modelName, e.underlyingDescription());
  } catch (const LMCommon::DecodingError& e) {
    // A resolver that decodes config.json itself.
    throw ModelFactoryError::configurationDecodingError(configFileName, modelName, e);
  }
}

// Ends a spawned task early and returns once it has finished. Its result or error is dropped, so
// the failure the caller already holds is the one that gets reported.
template <class T>
conc::Task<void> cancelAndAwait(conc::TaskHandle<T>& task) {
  task.cancel();
  try {
    (void)co_await task;
  } catch (...) {}
}

}  // namespace

// The type, processor type and model registries are allocated once and not deleted, so these
// references stay valid even while this static pointer is destroyed at exit.
std::shared_ptr<VLMModelFactory> VLMModelFactory::shared() {
  static const std::shared_ptr<VLMModelFactory> factory = std::make_shared<VLMModelFactory>(
      VLMTypeRegistry::shared(), VLMProcessorTypeRegistry::shared(), VLMRegistry::shared(),
      LMCommon::ChatConventionsRegistry::shared(), VLMProcessorLoadingRegistry::shared());
  return factory;
}

// The model type is read before the string is moved into the registry call. No weights are loaded
// here, and a DecodingError reaches the caller as it is, whereas _load turns it into a
// ModelFactoryError.
conc::Task<std::shared_ptr<LMCommon::LanguageModel>> VLMModelFactory::instantiateModel(std::string configurationData) {
  const auto base = LMCommon::BaseConfiguration::decode(LMCommon::JSON5Reader::parse(configurationData));
  co_return co_await typeRegistry_.createModel(std::move(configurationData), base.modelType);
}

// Where several steps fail, the first one awaited decides the error: weights, then tokenizer, then
// processor configuration.
conc::Task<LMCommon::ModelContext> VLMModelFactory::_load(
    LMCommon::ResolvedModelConfiguration configuration,
    std::shared_ptr<const LMCommon::TokenizerLoader> tokenizerLoader) {
  const auto file =
      LMCommon::ModelConfigurationFile::read(configuration.modelDirectory / configFileName, configuration.name);
  // Refers into file, which therefore has to stay alive for the rest of the load.
  const LMCommon::BaseConfiguration& base = file.base;

  std::shared_ptr<LMCommon::LanguageModel> model;
  try {
    // file.bytes is passed without a move because the processor context needs the same bytes
    // further down.
    model = co_await typeRegistry_.createModel(file.bytes, base.modelType);
  } catch (const LMCommon::DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(configFileName, configuration.name, error);
  }

  // From here on, working supplies the stop strings, end-of-sequence ids, tool-call format and
  // reasoning settings, while configuration still supplies the directories, the name and the
  // prompt.
  const LMCommon::ResolvedModelConfiguration working =
      LMCommon::withFolderConventions(configuration, base, *model, conventionsRegistry_);

  // The tasks are made in statements of their own: a temporary argument of a
  // coroutine call inside a co_await expression is destroyed twice by GCC 12.
  conc::Task<std::shared_ptr<LMCommon::Tokenizer>> tokenizerLoad =
      tokenizerLoader->load(configuration.tokenizerDirectory);
  auto tokenizerTask = co_await conc::spawnChild(conc::globalExecutor(), std::move(tokenizerLoad));
  VLMProcessorLoadingContext context{configuration.name, base.modelType, file.bytes};
  conc::Task<VLMProcessorConfiguration> processorLoad =
      processorConfigurationTask(configuration.modelDirectory, std::move(context), processorLoadingRegistry_);
  auto processorConfigurationTask_ = co_await conc::spawnChild(conc::globalExecutor(), std::move(processorLoad));

  // C++ does not allow co_await inside a catch handler, so each handler only stores the exception
  // and the clean-up runs after the try block.
  std::exception_ptr failure;
  try {
    co_await LMCommon::loadWeightsAsync(configuration.modelDirectory, *model, std::nullopt, base.perLayerQuantization(),
                                        configuration.weightFileSelection);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Both tasks were spawned before the weights began to load, so both must be ended before the
    // error leaves.
    co_await cancelAndAwait(tokenizerTask);
    co_await cancelAndAwait(processorConfigurationTask_);
    std::rethrow_exception(failure);
  }

  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  try {
    tokenizer = co_await tokenizerTask;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The tokenizer task has already ended with its error, which leaves only the other one to
    // stop.
    co_await cancelAndAwait(processorConfigurationTask_);
    std::rethrow_exception(failure);
  }

  // Optional so that the value can be assigned inside the try block and used after it.
  std::optional<VLMProcessorConfiguration> processorConfiguration;
  try {
    processorConfiguration = co_await processorConfigurationTask_;
  } catch (...) {
    failure = std::current_exception();
  }
  // No spawned task is outstanding any more, so the error can be translated and thrown at once.
  if (failure) rethrowProcessorConfigurationError(failure, configuration.name);

  // The tokenizer is copied rather than moved, as the message generator wrapper and the final
  // context use it too.
  std::shared_ptr<LMCommon::UserInputProcessor> processor = co_await processorRegistry_.createModel(
      std::move(processorConfiguration->data), std::move(processorConfiguration->processorType), tokenizer);
  // This check has to come before the wrapping below, because the cast looks at the outermost
  // object and would then see the wrapper instead. Processors that are not a ModelMatchedProcessor
  // skip it.
  if (const auto* matched = dynamic_cast<const ModelMatchedProcessor*>(processor.get())) matched->checkModel(*model);
  if (configuration.messageGenerator)
    processor = std::make_shared<LMCommon::MessageGeneratorUserInputProcessor>(
        std::move(processor), configuration.messageGenerator, tokenizer, /*passesImagesAndVideo=*/true);

  std::optional<LMCommon::TokenizerSource> tokenizerSource;
  // The source stays empty when the tokenizer sits in the model folder itself.
  if (configuration.tokenizerDirectory != configuration.modelDirectory)
    tokenizerSource = LMCommon::TokenizerSource::directory(configuration.tokenizerDirectory);

  // The weight-file selection is not carried over: the loaded configuration
  // names a folder whose files are all read.
  LMCommon::ModelConfiguration loaded(configuration.modelDirectory, tokenizerSource, configuration.defaultPrompt,
                                      configuration.extraEOSTokens, working.stopStrings, working.eosTokenIds,
                                      working.toolCallFormat, working.reasoningConfig, configuration.messageGenerator);

  // The context switches the model's module tree to evaluation mode.
  co_return LMCommon::ModelContext(std::move(loaded), std::move(model), std::move(processor), std::move(tokenizer));
}

std::shared_ptr<LMCommon::ModelFactory> TrampolineModelFactory::modelFactory() const {
  return VLMModelFactory::shared();
}

// The trampoline stores no factory; each modelFactory() call fetches the shared one.
void registerTrampolineModelFactory() {
  LMCommon::registerModelFactoryTrampoline(LMCommon::ModelFactoryRegistry::visionTrampolineName,
                                           std::make_shared<TrampolineModelFactory>());
}

}  // namespace LMVision
