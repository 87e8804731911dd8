// Fills a freshly built model with the weights of a model folder: chooses the
// folder's .safetensors files, reads them in parallel, lets the model sanitise
// them, swaps in quantised layers where the checkpoint holds ".scales",
// installs the tensors with full verification and makes them resident.
#pragma once

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/loading/WeightFileSelection.hpp>

#include <conc/Task.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// The decoded model.safetensors.index.json: tensor name -> file name, from
// its "weight_map" key (required; every other key is ignored).
struct SafetensorsIndex {
  std::map<std::string, std::string> weightMap;

  // Plain JSON only. Throws DecodingError for invalid JSON, a missing
  // "weight_map" or a value that is not a string.
  static SafetensorsIndex decode(const std::string& json);
};

// A model that needs files beyond the usual weights (a reranker's projector)
// names them relative to the model folder.
class AdditionalWeightFilesProviding {
 public:
  virtual ~AdditionalWeightFilesProviding() = default;
  virtual std::vector<std::string> additionalWeightFiles() const = 0;
};

// Every .safetensors file directly inside the folder, sorted by name; empty
// when the folder cannot be listed.
std::vector<std::filesystem::path> allSafetensorFiles(const std::filesystem::path& directory);
// The files of a usable index (sorted, all present), or none. Throws when
// the index exists but cannot be read or decoded.
std::optional<std::vector<std::filesystem::path>> indexedWeightFiles(const std::filesystem::path& directory);
// Those whose name begins with "model", else with "weight", else all.
std::vector<std::filesystem::path> preferredWeightFiles(const std::vector<std::filesystem::path>& files);

// The weight files of a folder in load order; existing additional files are
// appended once each. Throws only for an unreadable or undecodable index.
std::vector<std::filesystem::path> safetensorWeightURLs(const std::filesystem::path& in, WeightFileSelection selection,
                                                        const std::vector<std::string>& additionalFiles = {});

// Loads the folder's weights into `model`, which must also be an
// arrays::nn::Module (the model's module tree). With `perLayerQuantization`
// present it alone decides each layer's quantisation; otherwise
// `quantization` applies to every layer the checkpoint stores quantised.
// Throws the first error of any step; surplus, missing and mis-shaped
// tensors fail with arrays::nn::UpdateError naming the keys.
void loadWeights(const std::filesystem::path& modelDirectory, BaseLanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization,
                 WeightFileSelection weightFileSelection);

// The same load on a thread of the global executor; the awaiting task is
// suspended meanwhile and receives the load's error unchanged. No one else
// may use the model until the task resumes.
conc::Task<void> loadWeightsAsync(std::filesystem::path modelDirectory, BaseLanguageModel& model,
                                  std::optional<BaseConfiguration::Quantization> quantization,
                                  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization,
                                  WeightFileSelection weightFileSelection);

}  // namespace LMCommon
