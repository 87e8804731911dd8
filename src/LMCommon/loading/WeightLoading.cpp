/*
 * Takes a model folder to a filled module tree. File selection uses the index when every file it
 * names is present, and otherwise falls back to a choice by file name; extra files asked for by
 * the model come last. loadWeights then reads the files, lets the model rewrite the tensor map,
 * reshapes the tree to fit quantised tensors, installs them and faults their pages in. That order
 * matters, because each step works on the names or layers the one before it left behind.
 * loadWeightsAsync runs the same sequence on an executor thread.
 */
#include <LMCommon/loading/WeightLoading.hpp>

#include <LMCommon/loading/ConcurrentSafetensorsLoading.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/InferenceStatePreparation.hpp>
#include <LMCommon/runtime/SendableBox.hpp>

#include <arrays/Module.hpp>
#include <conc/Continuation.hpp>
#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace LMCommon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexFileName = "model.safetensors.index.json";

bool isFile(const fs::path& path) {
  // The error_code overload gives false instead of throwing when the path cannot be examined.
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string readWeightIndexFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read \"" + path.string() + "\"");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read \"" + path.string() + "\"");
  return text.str();
}

bool beginsWith(const fs::path& file, const std::string& prefix) {
  return file.filename().string().compare(0, prefix.size(), prefix) == 0;
}

arrays::QuantizationMode arraysQuantizationMode(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::affine: return arrays::QuantizationMode::affine;
    case QuantizationMode::mxfp4: return arrays::QuantizationMode::mxfp4;
    case QuantizationMode::mxfp8: return arrays::QuantizationMode::mxfp8;
    case QuantizationMode::nvfp4: return arrays::QuantizationMode::nvfp4;
  }
  // Reached only by a value outside the cases above.
  return arrays::QuantizationMode::affine;
}

arrays::nn::QuantizationSettings settingsOf(const BaseConfiguration::Quantization& q) {
  return {static_cast<int>(q.groupSize), static_cast<int>(q.bits), arraysQuantizationMode(q.mode())};
}

// The two interfaces are separate types, so whether a model has both is known only at run time.
arrays::nn::Module& moduleTree(BaseLanguageModel& model) {
  auto* module = dynamic_cast<arrays::nn::Module*>(&model);
  if (!module) throw std::invalid_argument("the model has no module tree to load weights into");
  return *module;
}

}  // namespace

SafetensorsIndex SafetensorsIndex::decode(const std::string& json) {
  nlohmann::json document;
  try {
    document = jsontext::parse(json);
  } catch (const nlohmann::json::parse_error& e) {
    // Parse errors are turned into DecodingError, so a caller handles bad syntax and a wrong
    // structure through one type.
    throw DecodingError::dataCorrupted({}, std::string("The given data was not valid JSON. ") + e.what());
  }
  if (!document.is_object()) throw DecodingError::typeMismatch({}, "object");
  auto map = document.find("weight_map");
  if (map == document.end()) throw DecodingError::keyNotFound({}, "weight_map");
  if (!map->is_object()) throw DecodingError::typeMismatch({"weight_map"}, "object");
  SafetensorsIndex index;
  for (auto it = map->begin(); it != map->end(); ++it) {
    // The path in the error holds the tensor name, which points to the bad entry in an index of
    // many.
    if (!it.value().is_string()) throw DecodingError::typeMismatch({"weight_map", it.key()}, "string");
    index.weightMap.emplace(it.key(), it.value().get<std::string>());
  }
  return index;
}

std::vector<fs::path> allSafetensorFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) return {};
    // A folder that happens to end in ".safetensors" holds no tensors.
    if (it->path().extension() == ".safetensors" && !it->is_directory(ec)) files.push_back(it->path());
  }
  // Directory iteration has no specified order. Sorting fixes the load order, and with it which
  // file wins when a tensor name occurs in several.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

std::optional<std::vector<fs::path>> indexedWeightFiles(const fs::path& directory) {
  const fs::path indexFile = directory / kIndexFileName;
  if (!isFile(indexFile)) return std::nullopt;
  SafetensorsIndex index = SafetensorsIndex::decode(readWeightIndexFile(indexFile));
  // Many tensors share a file; the set leaves each file name once and in sorted order.
  std::set<std::string> names;
  for (const auto& [tensor, file] : index.weightMap) names.insert(file);
  std::vector<fs::path> files;
  for (const std::string& name : names) {
    // The index comes with downloaded files: a name that is not a plain file
    // name of this folder ("../x", "/x", "a/b") makes the index unusable
    // rather than reach outside the folder.
    const fs::path relative(name);
    // "." and ".." are each their own filename(), as is the empty name, so the comparison alone
    // would let them through.
    if (name.empty() || relative.filename() != relative || name == "." || name == "..") return std::nullopt;
    fs::path file = directory / name;
    // One absent file rejects the whole index; the caller then chooses from the files that are
    // present instead of loading a partial set.
    if (!isFile(file)) return std::nullopt;
    files.push_back(std::move(file));
  }
  if (files.empty()) return std::nullopt;
  return files;
}

std::vector<fs::path> preferredWeightFiles(const std::vector<fs::path>& files) {
  // The first prefix with a match decides alone: with "model-1.safetensors" and
  // "other.safetensors" only the former is returned. The input order is kept.
  for (const char* prefix : {"model", "weight"}) {
    std::vector<fs::path> chosen;
    std::copy_if(files.begin(), files.end(), std::back_inserter(chosen),
                 [&](const fs::path& f) { return beginsWith(f, prefix); });
    if (!chosen.empty()) return chosen;
  }
  return files;
}

std::vector<fs::path> safetensorWeightURLs(const fs::path& in, WeightFileSelection selection,
                                           const std::vector<std::string>& additionalFiles) {
  std::vector<fs::path> chosen;
  // This choice does not consult the index at all, so a broken index cannot make it throw.
  if (selection == WeightFileSelection::allFilesPresent) {
    chosen = allSafetensorFiles(in);
  } else if (auto indexed = indexedWeightFiles(in)) {
    chosen = std::move(*indexed);
  } else {
    chosen = preferredWeightFiles(allSafetensorFiles(in));
  }
  // Paths are compared in normalised form, so an extra named "./a.safetensors" counts as the
  // "a.safetensors" already chosen. The comparison is textual and does not resolve links.
  std::set<fs::path> seen;
  for (const fs::path& f : chosen) seen.insert(f.lexically_normal());
  for (const std::string& name : additionalFiles) {
    fs::path extra = in / name;
    // An extra file that is not there is skipped without an error.
    if (!isFile(extra)) continue;
    if (!seen.insert(extra.lexically_normal()).second) continue;
    chosen.push_back(std::move(extra));
  }
  return chosen;
}

void loadWeights(const fs::path& modelDirectory, BaseLanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization,
                 WeightFileSelection weightFileSelection) {
  // Done first, so that a model without a module tree fails before any file is read.
  arrays::nn::Module& tree = moduleTree(model);

  std::vector<std::string> extras;
  if (const auto* provider = dynamic_cast<const AdditionalWeightFilesProviding*>(&model))
    extras = provider->additionalWeightFiles();
  const std::vector<fs::path> urls = safetensorWeightURLs(modelDirectory, weightFileSelection, extras);

  WeightMap weights;
  {
    LoadedSafetensors loaded = loadSafetensorsConcurrently(urls);
    // sanitize may rename, drop or add tensors, so all lookups below use the names it returns, not
    // those in the files. The inner scope frees the rest of the loaded result early.
    weights = model.sanitize(std::move(loaded.weights), loaded.metadata);
  }

  if (quantization || perLayerQuantization) {
    // Only layers the checkpoint stores quantised are swapped; the settings
    // come from the per-layer table when there is one, else from the single
    // quantisation.
    arrays::nn::quantize(
        tree,
        [&](const std::string& path, const arrays::nn::Module&) -> std::optional<arrays::nn::QuantizationSettings> {
          // The ".scales" tensor marks a quantised layer: "layers.0.proj" is swapped only if
          // "layers.0.proj.scales" is in the map.
          if (weights.empty() || !weights.count(path + ".scales")) return std::nullopt;
          // A per-layer table that gives nothing for this path leaves the layer as it is; the
          // single quantisation is not used as a fallback.
          std::optional<BaseConfiguration::Quantization> q =
              perLayerQuantization ? perLayerQuantization->quantizationFor(path) : quantization;
          if (!q) return std::nullopt;
          return settingsOf(*q);
        });
    // An nvfp4 layer stored with a global scale gets a slot for it, so the
    // verified update below installs it rather than calling it surplus.
    for (auto& [path, module] : tree.namedModules()) {
      auto* layer = dynamic_cast<arrays::nn::QuantizedLinear*>(module);
      if (!layer || layer->settings().mode != arrays::QuantizationMode::nvfp4) continue;
      // The root module has an empty path, so its key carries no leading dot.
      auto scale = weights.find(path.empty() ? "global_scale" : path + ".global_scale");
      // A slot that exists already is left alone. A new one takes its shape from the stored
      // tensor, so the two agree in the update.
      if (scale != weights.end() && !layer->hasParameter("global_scale"))
        layer->setParameter("global_scale", arrays::Array::placeholder(scale->second.shape(), arrays::Dtype::Float32));
    }
  }

  // Must follow the quantised swap: the verification compares the tensors with the tree's
  // parameters, and an unswapped layer has no place for its ".scales".
  tree.update(weights, /*verify=*/true);
  // The tree has its arrays now, so the map's own handles are let go before the remaining steps.
  weights.clear();

  prepareInferenceState(model);

  std::vector<arrays::Array> parameters;
  // The list is taken after prepareInferenceState, so it reflects the parameters as that call
  // leaves them.
  for (auto& [name, array] : tree.flattenedParameters()) parameters.push_back(std::move(array));
  makeResident(parameters);
}

conc::Task<void> loadWeightsAsync(fs::path modelDirectory, BaseLanguageModel& model,
                                  std::optional<BaseConfiguration::Quantization> quantization,
                                  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization,
                                  WeightFileSelection weightFileSelection) {
  // Only a pointer is boxed, not the model, so the model must outlive the load. The other
  // arguments are copied into the posted job.
  auto box = std::make_shared<SendableBox<BaseLanguageModel*>>(&model);
  co_await conc::withContinuation<void>([&](conc::Resumer<void> resumer) {
    conc::globalExecutor().post(
        [box, resumer, modelDirectory, quantization, perLayerQuantization, weightFileSelection] {
          try {
            BaseLanguageModel* target = box->consume();
            loadWeights(modelDirectory, *target, quantization, perLayerQuantization, weightFileSelection);
            resumer.resume();
          } catch (...) {
            // An exception must not escape into the executor thread; it is handed to the resumer
            // so that the awaiting task receives it.
            resumer.fail(std::current_exception());
          }
        });
  });
}

}  // namespace LMCommon
