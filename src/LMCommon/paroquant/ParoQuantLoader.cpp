/*
 * Loads a rotation-quantised model by carrying one weight table through conversion, sanitising and
 * layer replacement into the model's parameters. The model is created first with plain layers; the
 * table's keys then decide which layers become rotated or quantised, and only after that are the
 * values set. Work that needs real values, namely the rotation state and the quantising of
 * embeddings and head, follows the update. When the tensors came from the source files, a second
 * table taken before sanitising is handed to a background write at the end.
 */
#include <LMCommon/paroquant/ParoQuantLoader.hpp>

#include <LMCommon/generation/GenerationConfigFile.hpp>
#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/layers/PairwiseRotation.hpp>
#include <LMCommon/loading/ConcurrentSafetensorsLoading.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/ChatConventions.hpp>
#include <LMCommon/models/InferenceStatePreparation.hpp>
#include <LMCommon/paroquant/ParoQuantConfiguration.hpp>
#include <LMCommon/paroquant/ParoQuantConversion.hpp>
#include <LMCommon/paroquant/ParoQuantError.hpp>
#include <LMCommon/paroquant/ParoQuantInputProcessor.hpp>
#include <LMCommon/paroquant/ParoQuantInstallation.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>
#include <LMCommon/runtime/SendableBox.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <jsontext/Parse.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace LMCommon {

namespace fs = std::filesystem;
using Checkpoint = ParoQuantPreparedCheckpoint;

namespace {

constexpr const char* loaderCategory = "paroquant";

// Both failing to open and a read error throw with the file's path. An empty file gives an empty
// string: inserting an empty buffer marks the output stream as failed, while only the input stream
// is tested.
std::string readConfigurationBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read", file, std::error_code(errno, std::generic_category()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("cannot read", file, std::error_code(errno, std::generic_category()));
  return text.str();
}

// The phases of one load with the time each took.
class LoadPhases {
 public:
  // Charges the time since the previous call, or since construction, to the given name, so it is
  // called at the end of a phase.
  void record(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    phases_.emplace_back(name, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  // Gives for example "createModel=0.50s rawLoad=1.20s total=1.75s" after the prefix. The total
  // runs up to this call, so it can exceed the sum of the phases.
  std::string line() const {
    std::string joined;
    char entry[128];
    for (const auto& [name, seconds] : phases_) {
      std::snprintf(entry, sizeof entry, "%s=%.2fs", name.c_str(), seconds);
      if (!joined.empty()) joined += ' ';
      joined += entry;
    }
    char total[32];
    std::snprintf(total, sizeof total, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    return "ParoQuant load phases: " + joined + " total=" + total + "s";
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Initialised from start_, which must therefore stay declared before it.
  std::chrono::steady_clock::time_point last_ = start_;
  std::vector<std::pair<std::string, double>> phases_;
};

// The quantised form of every accepted leaf. Before the update the new
// layers only need their shapes (the table fills them); after it, with
// `withValues`, the leaf's loaded values are quantised into the new layer.
void quantizeLeaves(arrays::nn::Module& tree, const arrays::nn::QuantizationFilter& accept, bool withValues) {
  for (auto& [path, leaf] : tree.leafModules()) {
    if (path.empty()) continue;
    const std::optional<arrays::nn::QuantizationSettings> settings = accept(path, *leaf);
    if (!settings) continue;
    std::shared_ptr<arrays::nn::Module> quantized = leaf->toQuantized(*settings);
    // A null result means the leaf offers no quantised form; it stays in the tree as it is.
    if (!quantized) continue;
    if (withValues) {
      auto [weight, scales, biases] =
          arrays::quantize(leaf->parameter("weight"), settings->groupSize, settings->bits, settings->mode);
      quantized->setParameter("weight", weight);
      quantized->setParameter("scales", scales);
      // The quantisation's biases are set only when the call produced them. They are distinct from
      // the layer's additive "bias" below, which is carried over unquantised.
      if (biases.valid()) quantized->setParameter("biases", biases);
      if (leaf->hasParameter("bias")) quantized->setParameter("bias", leaf->parameter("bias"));
    }
    tree.replaceModule(path, std::move(quantized));
  }
}

// Takes its arguments by value because it may run on after the loader has returned and its locals
// are gone.
conc::Task<void> writePreparedCheckpointInBackground(std::shared_ptr<SendableBox<WeightMap>> box,
                                                     Checkpoint::Manifest manifest, fs::path folder,
                                                     Checkpoint::FreeSpaceQuery freeSpace) {
  const WeightMap tensors = box->consume();
  Checkpoint::writePreparedCheckpoint(tensors, manifest, folder, freeSpace);
  co_return;
}

// Settles each setting by precedence, with the model's own answer as the last resort; it therefore
// needs the created model.
ModelConfiguration loadedConfiguration(const fs::path& directory, const BaseConfiguration& base,
                                       const LanguageModel& model, const std::optional<ToolCallFormat>& override) {
  ModelConfiguration configuration(directory);
  for (auto id : base.effectiveEOSTokenIds()) configuration.eosTokenIds.insert(static_cast<TokenID>(id));
  if (const auto generation = GenerationConfigFile::load(directory)) {
    // Ids from the generation file replace those of config.json instead of joining them: {1, 2}
    // there and {2, 3} here leave {2, 3}. A file without ids keeps the first set.
    if (generation->eosTokenIds)
      configuration.eosTokenIds =
          std::set<TokenID>(generation->eosTokenIds->values.begin(), generation->eosTokenIds->values.end());
    configuration.stopStrings = generation->stopStrings;
  }
  const std::string name = configuration.name();
  const ChatConventionsRegistry& conventions = ChatConventionsRegistry::shared();
  // The caller's choice wins, then the registry's entry for the name and model type, then what is
  // inferred from the folder and the model.
  configuration.toolCallFormat = override;
  if (!configuration.toolCallFormat) configuration.toolCallFormat = conventions.toolCallFormat(name, base.modelType);
  if (!configuration.toolCallFormat)
    configuration.toolCallFormat = inferToolCallFormat(directory, model.toolCallFormat());
  configuration.reasoningConfig = conventions.reasoningConfig(name, base.modelType);
  if (!configuration.reasoningConfig) configuration.reasoningConfig = model.reasoningConfig();
  return configuration;
}

}  // namespace

// The registry is held by reference across a suspension, so the caller must keep it alive while
// the task runs; the other arguments are held by value.
conc::Task<std::shared_ptr<ModelContainer>> loadParoQuantModel(fs::path directory,
                                                               ModelTypeRegistry<LanguageModel>& typeRegistry,
                                                               std::shared_ptr<const TokenizerLoader> tokenizerLoader,
                                                               std::optional<ToolCallFormat> toolCallFormat,
                                                               ParoQuantLoadOptions options) {
  LoadPhases phases;
  std::string bytes = readConfigurationBytes(directory / "config.json");
  if (!isParoQuantConfig(bytes)) throw ParoQuantError::unsupportedModel();
  const PlainValue parsed = jsontext::parseOrdered(bytes);
  if (!parsed.is_object()) throw ParoQuantError::missingConfig();
  // The flattened text replaces the original bytes, so the base configuration, the quantisation
  // parameters and the model factory below all read the same flat form.
  if (parsed.contains("text_config")) bytes = flattenTextConfig(parsed).dump();

  const BaseConfiguration base = BaseConfiguration::decode(jsontext::parseOrdered(bytes));
  const std::optional<ParoQuantParameters> parameters = readParoQuantParameters(bytes);
  if (!parameters) throw ParoQuantError::missingConfig();
  runtimeLog(LogLevel::info, loaderCategory,
             "ParoQuant config: bits=" + std::to_string(parameters->bits) +
                 ", groupSize=" + std::to_string(parameters->groupSize) + ", krot=" + std::to_string(parameters->krot));

  std::shared_ptr<LanguageModel> model = co_await typeRegistry.createModel(bytes, base.modelType);
  // A borrowed view of the same object, which model keeps owning; all layer work goes through this
  // pointer.
  auto* tree = dynamic_cast<arrays::nn::Module*>(model.get());
  if (!tree) throw std::invalid_argument("the model has no module tree to load weights into");
  phases.record("createModel");

  ModelConfiguration configuration = loadedConfiguration(directory, base, *model, toolCallFormat);
  // Computed once, before the tensors are read, and used both to look up a prepared checkpoint and
  // to write a new one.
  const Checkpoint::Manifest manifest = Checkpoint::currentManifest(directory);

  WeightMap weights;
  // Filled only on the conversion path. Left empty after a prepared load, it keeps the same
  // checkpoint from being written again.
  std::optional<WeightMap> kept;
  if (std::optional<WeightMap> prepared = Checkpoint::loadPreparedCheckpoint(directory, manifest)) {
    weights = std::move(*prepared);
    runtimeLog(LogLevel::info, loaderCategory,
               "Loaded " + std::to_string(weights.size()) + " weight keys from the Prepared Checkpoint");
    phases.record("preparedLoad");
  } else {
    // Files are merged in the listed order, and a key found in two of them keeps the tensor of the
    // later file.
    for (const fs::path& file : Checkpoint::listSourceWeightFiles(directory))
      for (auto& [key, value] : arrays::loadSafetensors(file).arrays) weights[key] = std::move(value);
    runtimeLog(LogLevel::info, loaderCategory,
               "Loaded " + std::to_string(weights.size()) + " weight keys from safetensors");
    phases.record("rawLoad");
    if (unconvertedAWQWeight(weights)) {
      convertAutoAWQWeights(weights);
      runtimeLog(LogLevel::info, loaderCategory, "Converted AutoAWQ weights to MLX format");
    }
    // A weight the conversion could not repack (rows not a multiple of 8)
    // fails the load here, before any layer is touched.
    if (const std::optional<std::string> key = unconvertedAWQWeight(weights)) {
      const arrays::Shape actual = weights.at(*key).shape();
      arrays::Shape expected = actual;
      // The reported expectation rounds the rows up to the next multiple of 8: 12 rows give (12 +
      // 7) / 8 * 8 = 16.
      if (!expected.empty()) expected[0] = (expected[0] + 7) / 8 * 8;
      throw ParoQuantError::invalidTensorShape(*key, expected, actual);
    }
    phases.record("convertGraph");
    splitInProjBA(weights);
    stackExpertWeights(weights);
    renameExpertRotations(weights);
    phases.record("moePasses");
    // Taken before sanitising because a prepared checkpoint also goes through sanitize below.
    // Storing the sanitised table would apply that step twice on the next load.
    kept = weights;
  }

  weights = model->sanitize(std::move(weights));
  phases.record("sanitize");

  // Both installations read the sanitised keys, which by now must match the module paths of the
  // model.
  installRotatedExperts(*tree, weights, parameters->groupSize);
  installRotatedLinears(*tree, weights, parameters->bits, parameters->groupSize);
  phases.record("patch");

  const arrays::nn::QuantizationSettings settings{static_cast<int>(parameters->groupSize),
                                                  static_cast<int>(parameters->bits), arrays::QuantizationMode::affine};
  quantizeLeaves(
      *tree,
      [&](const std::string& path, const arrays::nn::Module&) -> std::optional<arrays::nn::QuantizationSettings> {
        // Stored scales mark a layer as quantised in the checkpoint. One that also has theta is
        // rotated and was handled by the installation above, so it is left out here.
        if (!weights.count(path + ".scales") || weights.count(path + ".theta")) return std::nullopt;
        return settings;
      },
      /*withValues=*/false);
  phases.record("quantize");

  // Every parameter of the model must be set with its shape; tensors the
  // model does not use are allowed.
  {
    // Only tensors whose key names a parameter are offered, so surplus ones cannot fail the
    // verified update, while a parameter without a tensor is still noticed there.
    std::map<std::string, arrays::Array> used;
    for (const auto& [key, value] : tree->flattenedParameters())
      if (auto it = weights.find(key); it != weights.end()) used.emplace(key, it->second);
    tree->update(used, /*verify=*/true);
  }
  // The table is no longer needed once the parameters are set; a kept copy for the background
  // write is separate and stays.
  weights.clear();
  phases.record("update");

  // Derived from the rotation tensors the update has just set, so it cannot move ahead of it.
  // Geometry errors are rethrown with the leaf's path, which the layer's own error is not given
  // here.
  for (auto& [path, leaf] : tree->leafModules()) {
    auto* rotation = dynamic_cast<RotationStatePreparing*>(leaf);
    if (!rotation) continue;
    try {
      rotation->prepareDerivedRotationState();
    } catch (const RotationGeometryError& error) {
      throw ParoQuantError::unsupportedRotationGeometry(path, error.what());
    }
  }
  phases.record("rotState");

  quantizeLeaves(
      *tree,
      [&](const std::string& path, const arrays::nn::Module&) -> std::optional<arrays::nn::QuantizationSettings> {
        // Matches the end of the path, so a nested "model.embed_tokens" counts as well. This pass
        // reads the loaded weights and would quantise unset values if it ran before the update.
        if (!path.ends_with("embed_tokens") && !path.ends_with("lm_head")) return std::nullopt;
        return settings;
      },
      /*withValues=*/true);
  phases.record("quantizeIO");

  prepareInferenceState(*model);
  {
    // Collected after the last layer replacement, so the list holds the parameters the finished
    // model uses and not those of replaced layers.
    std::vector<arrays::Array> resident;
    for (auto& [name, array] : tree->flattenedParameters()) resident.push_back(std::move(array));
    makeResident(resident);
  }
  phases.record("eval");
  runtimeLog(LogLevel::info, loaderCategory, "ParoQuant model loaded and evaluated");
  runtimeLog(LogLevel::info, loaderCategory, phases.line());

  // Started only after the model has been evaluated, so a load that fails earlier writes nothing.
  if (kept) {
    auto box = std::make_shared<SendableBox<WeightMap>>(std::move(*kept));
    conc::spawn(conc::globalExecutor(),
                writePreparedCheckpointInBackground(std::move(box), manifest, directory, options.freeSpace));
  }

  // A tokenizer that fails to load still fails the whole call, though a background write may
  // already be under way.
  std::shared_ptr<Tokenizer> tokenizer = co_await tokenizerLoader->load(directory);
  // The processor is built while configuration and tokenizer are still intact; both are moved into
  // the context right after.
  auto processor =
      std::make_shared<ParoQuantInputProcessor>(tokenizer, configuration, std::make_shared<DefaultMessageGenerator>());
  co_return std::make_shared<ModelContainer>(
      ModelContext(std::move(configuration), std::move(model), std::move(processor), std::move(tokenizer)));
}

}  // namespace LMCommon
