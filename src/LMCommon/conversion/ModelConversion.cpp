/*
 * Drives a conversion from a source folder to a quantised output folder. convert first runs checks
 * that leave the disk alone, then prepares the output, copies the side files, loads, quantises and
 * saves the weights, and finally rewrites config.json. The model is changed in place: loading,
 * quantising and saving work on one module tree, and the decisions taken before loading are
 * applied after it. resolveForModelConversion is a separate earlier step that turns identifiers
 * into the local folders convert takes.
 */
#include <LMCommon/conversion/ModelConversion.hpp>

#include <LMCommon/loading/WeightLoading.hpp>

#include <arrays/Module.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace LMCommon {

namespace fs = std::filesystem;

namespace {

// Searched by modelConversionStageNamed, so a stage added to the enumeration must be added here
// too, or its name would not convert back.
constexpr ModelConversionStage allStages[] = {
    ModelConversionStage::downloading,    ModelConversionStage::copyingFiles,
    ModelConversionStage::loadingWeights, ModelConversionStage::quantizing,
    ModelConversionStage::savingWeights,  ModelConversionStage::updatingConfiguration};

// The cast goes sideways from the language model to its module base and gives null when the model
// has none. The reference returned is to the caller's own object, not a copy.
arrays::nn::Module& moduleOf(BaseLanguageModel& model) {
  auto* module = dynamic_cast<arrays::nn::Module*>(&model);
  if (!module) throw std::invalid_argument("the model has no module tree to convert");
  return *module;
}

}  // namespace

std::string modelConversionStageName(ModelConversionStage stage) {
  switch (stage) {
    case ModelConversionStage::downloading: return "downloading";
    case ModelConversionStage::copyingFiles: return "copyingFiles";
    case ModelConversionStage::loadingWeights: return "loadingWeights";
    case ModelConversionStage::quantizing: return "quantizing";
    case ModelConversionStage::savingWeights: return "savingWeights";
    case ModelConversionStage::updatingConfiguration: return "updatingConfiguration";
  }
  // Reached only by a value that is none of the enumerators.
  return "downloading";
}

std::optional<ModelConversionStage> modelConversionStageNamed(const std::string& name) {
  for (ModelConversionStage stage : allStages)
    if (modelConversionStageName(stage) == name) return stage;
  return std::nullopt;
}

// weightsURL is copied before the parameter is moved from, because members are initialised in the
// order of their declaration, where weightsURL precedes weightsURLs.
ModelConversionResult::ModelConversionResult(fs::path outputDirectory, fs::path weightsURL)
    : outputDirectory(std::move(outputDirectory)), weightsURL(weightsURL), weightsURLs{std::move(weightsURL)} {}

ModelConversionResult::ModelConversionResult(fs::path outputDirectory, std::vector<fs::path> weightsURLs)
    : outputDirectory(std::move(outputDirectory)), weightsURLs(std::move(weightsURLs)) {
  // Without this-> the name would mean the parameter, which has just been moved from.
  if (this->weightsURLs.empty()) throw std::invalid_argument("a conversion result needs a weights file");
  weightsURL = this->weightsURLs.front();
}

ModelConversionResult convert(const fs::path& modelDirectory, const std::optional<fs::path>& tokenizerDirectory,
                              BaseLanguageModel& model, const fs::path& output, const ModelConversionOptions& options,
                              const ModelConversionProgressHandler& progressHandler,
                              const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  // An empty handler is skipped, since calling an empty std::function throws.
  auto report = [&](ModelConversionStage stage) {
    if (progressHandler) progressHandler(ModelConversionProgress{stage, std::nullopt, std::nullopt});
  };
  arrays::nn::Module& tree = moduleOf(model);

  validateConvertibleWeights(modelDirectory);
  validateSourceConfigurationForModelConversion(modelDirectory);
  if (perLayerQuantization) throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
  validateCalibration(options.quantization);
  validateGroupSize(options.quantization);
  // The decisions hold raw pointers into the tree, so its layers must stay in place until
  // quantizeModelForConversion has used them.
  const std::vector<ModelConversionLayerDecision> decisions = collectQuantizationDecisions(tree, options);
  // Must come before the preparation, which may delete the output folder: if that folder contained
  // the source, the source would go with it.
  validateModelConversionOutputDirectory(output, modelDirectory, tokenizerDirectory);
  prepareOutputDirectoryForModelConversion(output, options.overwriteExistingOutput);

  report(ModelConversionStage::copyingFiles);
  copyModelConversionFiles(modelDirectory, tokenizerDirectory, output);

  report(ModelConversionStage::loadingWeights);
  loadWeights(modelDirectory, model, std::nullopt, std::nullopt, WeightFileSelection::automatic);

  report(ModelConversionStage::quantizing);
  const ModelConversionQuantizationResult quantized = quantizeModelForConversion(tree, options, decisions);

  report(ModelConversionStage::savingWeights);
  // Flattened only after quantising, so that the list holds the parameters of the replaced layers.
  const arrays::nn::FlatParameters parameters = arrays::nn::flatten(tree.parameters());
  if (parameters.empty()) throw ModelConversionError::noWeightsToSave();
  const std::vector<fs::path> files =
      saveModelConversionWeights(parameters, output, options.maxShardSize, modelConversionSafetensorsMetadata(model));

  report(ModelConversionStage::updatingConfiguration);
  // Edits the config.json that the copying stage put into the output, so it depends on that stage
  // having run.
  updateModelConfigWithQuantization(output, quantized.defaultQuantization, quantized.layerQuantization);
  return ModelConversionResult(output, files);
}

ModelConversionResult convert(const fs::path& modelDirectory, const std::optional<fs::path>& tokenizerDirectory,
                              BaseLanguageModel& model, const fs::path& output, std::optional<int> bits,
                              std::optional<int> groupSize, arrays::QuantizationMode mode,
                              const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  return convert(modelDirectory, tokenizerDirectory, model, output, ModelConversionOptions(bits, groupSize, mode),
                 nullptr, perLayerQuantization);
}

// The configuration is taken by value and lives in the coroutine, so the id pointers into it stay
// valid across each co_await. The downloader is held by reference and must outlive the task.
conc::Task<ResolvedModelConfiguration> resolveForModelConversion(ModelConfiguration configuration,
                                                                 Downloader& downloader, bool useLatest,
                                                                 ProgressHandler progressHandler) {
  fs::path modelDirectory;
  if (const auto* id = std::get_if<ModelConfiguration::Identifier::ID>(&configuration.id.value))
    modelDirectory = co_await downloader.download(id->id, id->revision, modelConversionDownloadPatterns(), useLatest,
                                                  progressHandler);
  else
    modelDirectory = std::get<ModelConfiguration::Identifier::Directory>(configuration.id.value).url;

  fs::path tokenizerDirectory = modelDirectory;
  if (configuration.tokenizerSource) {
    // The caller's handler sees only the model download; progress of the tokenizer download is
    // dropped.
    if (const auto* id = std::get_if<TokenizerSource::ID>(&configuration.tokenizerSource->value))
      tokenizerDirectory = co_await downloader.download(id->id, id->revision, modelConversionSidecarPatterns(),
                                                        useLatest, [](const Progress&) {});
    else
      tokenizerDirectory = std::get<TokenizerSource::Directory>(configuration.tokenizerSource->value).url;
  }
  co_return configuration.resolved(modelDirectory, tokenizerDirectory);
}

}  // namespace LMCommon
