// The file steps of a model conversion: checks of the source folder and its
// weights, the output folder's checks and preparation, the copy of the
// tokenizer and template files, the weights in size-limited shards with
// their index, and the quantisation written into config.json.
#pragma once

#include <LMCommon/conversion/ConversionQuantization.hpp>
#include <LMCommon/conversion/ModelConversionMetadataProvider.hpp>
#include <LMCommon/conversion/ModelConversionOptions.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMCommon {

// "*.json", "*.jsonl", "*.jinja", "*.txt", "*.model", "*.tiktoken", "*.py".
const std::vector<std::string>& modelConversionSidecarPatterns();
// "*.safetensors", then the sidecar patterns.
const std::vector<std::string>& modelConversionDownloadPatterns();

// Fails unless the folder holds .safetensors weights (exact extension) none
// of which is quantised: sourceAlreadyQuantized, unsupportedPyTorchWeights
// (only .bin files) or noSafetensorsFiles. Listing and reading failures are
// passed on.
void validateConvertibleWeights(const std::filesystem::path& modelDirectory);
// Whether some tensor of the header ends in ".scales"; false for a short
// file, a header over 100 MiB, or one that is not a JSON object. Throws
// std::system_error when the file cannot be opened or read.
bool safetensorsFileContainsQuantizedWeights(const std::filesystem::path& file);
// Whether the config.json bytes (JSON5 accepted) have a top-level
// "quantization" or "quantization_config"; false when they do not decode.
bool sourceConfigurationIsQuantized(const std::string& configuration);
// sourceAlreadyQuantized when the folder's config.json says so; nothing when
// it cannot be read.
void validateSourceConfigurationForModelConversion(const std::filesystem::path& modelDirectory);

// outputDirectoryMatchesSource when the output (links resolved) is, contains
// or lies inside the model or the tokenizer folder.
void validateModelConversionOutputDirectory(const std::filesystem::path& output,
                                            const std::filesystem::path& modelDirectory,
                                            const std::optional<std::filesystem::path>& tokenizerDirectory);
// Leaves an empty output folder; something there already fails with
// outputDirectoryExists unless `overwriteExistingOutput`, which deletes it.
void prepareOutputDirectoryForModelConversion(const std::filesystem::path& output, bool overwriteExistingOutput);
// Copies the sidecar files of the model folder (config.json included), then
// those of a different tokenizer folder (its config.json never).
void copyModelConversionFiles(const std::filesystem::path& modelDirectory,
                              const std::optional<std::filesystem::path>& tokenizerDirectory,
                              const std::filesystem::path& output);
void copyModelConversionSidecarFiles(const std::filesystem::path& from, const std::filesystem::path& to,
                                     bool includeConfiguration);

// The model's own header entries (when it provides some) with "format" = "mlx".
std::map<std::string, std::string> modelConversionSafetensorsMetadata(const BaseLanguageModel& model);
std::map<std::string, std::string> modelConversionSafetensorsMetadata(std::map<std::string, std::string> metadata);

using NamedArrays = std::vector<std::pair<std::string, arrays::Array>>;

// The cut of a list of byte counts into shards: each shard is the half-open
// range of indices it holds. A new shard begins before an item that would
// take a non-empty shard past the limit; an item larger than the limit gets
// a shard of its own. Throws invalidShardSize for a limit of 0 or less.
std::vector<std::pair<std::size_t, std::size_t>> modelConversionShardRanges(const std::vector<std::int64_t>& byteCounts,
                                                                            std::int64_t maxShardSize);
// The shards of tensors of these sizes with their file names and the total
// byte count that the index records.
struct ModelConversionShardPlan {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::vector<std::string> fileNames;
  std::int64_t totalSize = 0;
};
ModelConversionShardPlan planModelConversionShards(const std::vector<std::int64_t>& byteCounts,
                                                   std::int64_t maxShardSize);
std::vector<NamedArrays> makeModelConversionShards(const NamedArrays& arrays, std::int64_t maxShardSize);
// "model.safetensors" for one shard, else "model-%05d-of-%05d.safetensors".
std::string modelConversionShardFileName(std::size_t index, std::size_t count);

// Writes the shards and model.safetensors.index.json; returns the files in
// shard order.
std::vector<std::filesystem::path> saveModelConversionWeights(const NamedArrays& arrays,
                                                              const std::filesystem::path& output,
                                                              std::int64_t maxShardSize,
                                                              const std::map<std::string, std::string>& metadata = {});
// {"metadata": {"total_size": N}, "weight_map": {...}}, keys sorted, pretty
// printed, written beside its name and renamed into place.
void saveModelConversionIndex(const std::map<std::string, std::string>& weightMap, std::int64_t totalSize,
                              const std::filesystem::path& output);

// Sets "quantization" and "quantization_config" of the folder's config.json
// (JSON5 accepted) to the completed quantisation with one member per layer
// entry; nothing when the folder has no config.json. The file is written
// beside its name and renamed into place.
void updateModelConfigWithQuantization(const std::filesystem::path& output,
                                       const ModelConversionQuantization& quantization,
                                       const std::map<std::string, ModelConversionQuantizationDecision>& layers);
void updateModelConfigWithQuantization(const std::filesystem::path& output, std::optional<int> bits,
                                       std::optional<int> groupSize, arrays::QuantizationMode mode);

// Deletes the folder's .safetensors files and shard indexes.
void removeExistingModelWeights(const std::filesystem::path& directory);

}  // namespace LMCommon
