// Model conversion: a folder of full-precision .safetensors weights becomes
// a separate folder holding the same model quantised, its weights in
// size-limited shards with an index, the tokenizer and template files
// copied beside them and config.json describing the quantisation, so that
// the weight loader reads it back. Runs on the caller's thread and reports
// each stage as it starts.
#pragma once

#include <LMCommon/conversion/ConversionQuantization.hpp>
#include <LMCommon/conversion/ModelConversionFiles.hpp>
#include <LMCommon/conversion/ModelConversionOptions.hpp>
#include <LMCommon/loading/Downloader.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/models/ResolvedModelConfiguration.hpp>

#include <conc/Task.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

enum class ModelConversionStage {
  downloading,
  copyingFiles,
  loadingWeights,
  quantizing,
  savingWeights,
  updatingConfiguration
};

// The case name, and back (none for any other text).
std::string modelConversionStageName(ModelConversionStage stage);
std::optional<ModelConversionStage> modelConversionStageNamed(const std::string& name);

struct ModelConversionProgress {
  ModelConversionStage stage = ModelConversionStage::copyingFiles;
  std::optional<double> fractionCompleted;
  std::optional<std::string> message;
};

// May be called from any thread, only while the conversion runs.
using ModelConversionProgressHandler = std::function<void(const ModelConversionProgress&)>;

struct ModelConversionResult {
  std::filesystem::path outputDirectory;
  // The first of weightsURLs.
  std::filesystem::path weightsURL;
  std::vector<std::filesystem::path> weightsURLs;

  ModelConversionResult(std::filesystem::path outputDirectory, std::filesystem::path weightsURL);
  // `weightsURLs` must not be empty.
  ModelConversionResult(std::filesystem::path outputDirectory, std::vector<std::filesystem::path> weightsURLs);
};

// Converts `model` (built from the source's config.json, not yet loaded) from
// the model folder into `output`. `perLayerQuantization` is the quantisation
// the source's configuration describes (present means the source is
// quantised already, which is refused). Nothing is written before the
// checks pass; a failure later leaves what was written.
ModelConversionResult convert(const std::filesystem::path& modelDirectory,
                              const std::optional<std::filesystem::path>& tokenizerDirectory, BaseLanguageModel& model,
                              const std::filesystem::path& output, const ModelConversionOptions& options,
                              const ModelConversionProgressHandler& progressHandler,
                              const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization);

// The same with the given quantisation, calibration standard, 5 GiB shards,
// no overwriting, no predicate and no progress handler.
ModelConversionResult convert(const std::filesystem::path& modelDirectory,
                              const std::optional<std::filesystem::path>& tokenizerDirectory, BaseLanguageModel& model,
                              const std::filesystem::path& output, std::optional<int> bits,
                              std::optional<int> groupSize, arrays::QuantizationMode mode,
                              const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization);

// Local folders as they are; a repository is fetched through the downloader
// (the model with the download patterns, then a tokenizer repository with the
// sidecar patterns). Download failures are passed on.
conc::Task<ResolvedModelConfiguration> resolveForModelConversion(ModelConfiguration configuration,
                                                                 Downloader& downloader, bool useLatest,
                                                                 ProgressHandler progressHandler);

}  // namespace LMCommon
