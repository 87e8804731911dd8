// The text-model factory's conversion entry points: they find or fetch the
// source folders, build the model that the source's config.json names and
// hand both to the conversion.
#include <LMText/registry/LLMModelFactory.hpp>

#include <LMCommon/adapters/WholeFile.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <conc/Executor.hpp>

namespace LMText {

namespace fs = std::filesystem;
using LMCommon::ModelConversionProgress;
using LMCommon::ModelConversionStage;
using LMCommon::ModelFactoryError;

namespace {

constexpr const char* conversionConfigFileName = "config.json";

// Each download report goes to the download handler first, then to the
// conversion handler as the stage downloading.
LMCommon::ProgressHandler downloadProgressAdapter(LLMModelFactory::DownloadProgressHandler downloadProgressHandler,
                                                  LMCommon::ModelConversionProgressHandler progressHandler) {
  // The closure owns both handlers, so it stays usable after this function returns. Either may be
  // empty and is then skipped without silencing the other.
  return [downloadProgressHandler = std::move(downloadProgressHandler),
          progressHandler = std::move(progressHandler)](const LMCommon::Progress& progress) {
    if (downloadProgressHandler) downloadProgressHandler(progress);
    if (progressHandler)
      progressHandler(
          ModelConversionProgress{ModelConversionStage::downloading, progress.fractionCompleted(), std::nullopt});
  };
}

}  // namespace

// Resolves the configuration to folders first, then passes them to the overload that takes a
// ResolvedModelConfiguration, where the real work is done. The downloader is held by reference
// across the suspension, so the caller must keep it alive until the task finishes.
conc::Task<LMCommon::ModelConversionResult> LLMModelFactory::convert(
    LMCommon::Downloader& downloader, LMCommon::ModelConfiguration configuration, fs::path output,
    LMCommon::ModelConversionOptions options, bool useLatest, DownloadProgressHandler downloadProgressHandler,
    LMCommon::ModelConversionProgressHandler progressHandler) {
  // The progress handler is copied into the adapter, not moved, because the conversion below still
  // reports through it.
  LMCommon::ResolvedModelConfiguration resolved = co_await LMCommon::resolveForModelConversion(
      std::move(configuration), downloader, useLatest,
      downloadProgressAdapter(std::move(downloadProgressHandler), progressHandler));
  co_return co_await convert(std::move(resolved), std::move(output), std::move(options), std::move(progressHandler));
}

// Packs the separate quantization settings into options and goes on to the downloading overload.
// The handler given here hears about the download alone.
conc::Task<LMCommon::ModelConversionResult> LLMModelFactory::convert(LMCommon::Downloader& downloader,
                                                                     LMCommon::ModelConfiguration configuration,
                                                                     fs::path output, std::optional<int> bits,
                                                                     std::optional<int> groupSize,
                                                                     arrays::QuantizationMode mode, bool useLatest,
                                                                     DownloadProgressHandler progressHandler) {
  LMCommon::ModelConversionOptions options(bits, groupSize, mode);
  // Stands in for the conversion handler, so the stage reports, including the adapter's
  // downloading ones, are dropped.
  auto nothing = [](const ModelConversionProgress&) {};
  co_return co_await convert(downloader, std::move(configuration), std::move(output), std::move(options), useLatest,
                             std::move(progressHandler), nothing);
}

// Converts a local folder without a downloader: it wraps the paths in a resolved configuration and
// joins the same route as the downloading overloads.
conc::Task<LMCommon::ModelConversionResult> LLMModelFactory::convert(
    fs::path modelDirectory, std::optional<fs::path> tokenizerDirectory, fs::path output,
    LMCommon::ModelConversionOptions options, LMCommon::ModelConversionProgressHandler progressHandler) {
  // Without a tokenizer folder, the model folder serves as both. The name derived from the model
  // folder is the one that errors about config.json will carry.
  LMCommon::ResolvedModelConfiguration resolved(modelDirectory, tokenizerDirectory.value_or(modelDirectory),
                                                LMCommon::ResolvedModelConfiguration::nameOfDirectory(modelDirectory),
                                                "", {}, std::nullopt, {}, std::nullopt, std::nullopt, nullptr,
                                                LMCommon::WeightFileSelection::automatic);
  co_return co_await convert(std::move(resolved), std::move(output), std::move(options), std::move(progressHandler));
}

// All the other overloads end here. The order runs from cheap to costly: read the file, refuse a
// quantized source, decode the base record, build the model, convert. A bad source therefore fails
// before a model exists.
conc::Task<LMCommon::ModelConversionResult> LLMModelFactory::convert(
    LMCommon::ResolvedModelConfiguration configuration, fs::path output, LMCommon::ModelConversionOptions options,
    LMCommon::ModelConversionProgressHandler progressHandler) {
  std::string bytes;
  try {
    // Only filesystem errors are rewritten to name the file and the model; any other exception
    // passes through unchanged.
    bytes = LMCommon::readWholeFile(configuration.modelDirectory / conversionConfigFileName);
  } catch (const fs::filesystem_error& error) {
    throw ModelFactoryError::configurationFileError(conversionConfigFileName, configuration.name,
                                                    LMCommon::readErrorDescription(error));
  }
  // Tested on the raw bytes ahead of the decode, so a source recognised as quantized gets this
  // error even if its base record would not decode.
  if (LMCommon::sourceConfigurationIsQuantized(bytes))
    throw LMCommon::ModelConversionError::sourceAlreadyQuantized(configuration.modelDirectory);

  // Declared outside the try block because the model type it holds is needed below.
  LMCommon::BaseConfiguration base;
  try {
    base = LMCommon::BaseConfiguration::decode(LMCommon::JSON5Reader::parse(bytes));
  } catch (const LMCommon::DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(conversionConfigFileName, configuration.name, error);
  }

  std::shared_ptr<LMCommon::LanguageModel> model;
  try {
    // The model type selects what to build, and the creator gets the full bytes to read its own
    // keys. Its decoding errors are reported just like those of the base record; other exceptions
    // propagate as they are.
    model = co_await typeRegistry_.createModel(bytes, base.modelType);
  } catch (const LMCommon::DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(conversionConfigFileName, configuration.name, error);
  }

  // The conversion is long work: it runs on the shared pool, not on the
  // type registry's queue.
  co_await conc::hopTo(conc::globalExecutor());
  // The qualification is needed, since a plain convert would find this class's own overloads. The
  // call is not awaited, so it holds its thread until it is done, and the model in this
  // coroutine's frame outlives it.
  co_return LMCommon::convert(configuration.modelDirectory, configuration.tokenizerDirectory, *model, output, options,
                              progressHandler, std::nullopt);
}

}  // namespace LMText
