/*
 * Reads, creates, installs, fuses and removes low-rank adapters on a language model. Layer changes
 * go through replaceModules, which walks the last adaptable layers and asks a transform for each
 * chosen module's successor: an adapter layer, a fused layer or the plain base. Loading installs
 * adapter layers first and then writes the tensors by dotted path, because those paths exist only
 * in the converted tree. Positions come from the container's own layer count and keys, so
 * unloading through a container with other settings can leave adapters in place.
 */
#include <LMCommon/adapters/LoRAContainer.hpp>
#include <LMCommon/adapters/WholeFile.hpp>

#include <LMCommon/models/CompiledTrace.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/adapters/DoRALinear.hpp>
#include <LMCommon/adapters/LoRALayer.hpp>
#include <LMCommon/adapters/LoRALinear.hpp>
#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/adapters/PEFTAdapterConfiguration.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace LMCommon {

namespace fs = std::filesystem;
using arrays::Array;
using arrays::nn::Module;
using arrays::nn::ParameterTree;

namespace {

// One tensor of an unsupported dtype rejects the whole file, and the message names just the first
// such tensor.
std::map<std::string, Array> loadTensors(const fs::path& file) {
  arrays::SafetensorsContents contents = arrays::loadSafetensors(file);
  if (!contents.raw.empty()) {
    const auto& [name, raw] = *contents.raw.begin();
    throw arrays::SafetensorsError("\"" + file.string() + "\": tensor \"" + name + "\" has the dtype " + raw.dtype +
                                   ", which adapters cannot use");
  }
  return std::move(contents.arrays);
}

// Gathers the leaves so that a single eval call computes them together instead of one call per
// tensor.
void evaluate(const ParameterTree& tree) {
  std::vector<Array> arrays;
  for (auto& [key, array] : arrays::nn::flatten(tree)) arrays.push_back(array);
  arrays::eval(arrays);
}

// The model as adapters see it: its adaptable layers and its module tree.
struct AdapterTarget {
  const LoRAModel& lora;
  Module& root;
};

// Both casts must succeed, since a model may be a module tree without offering adaptable layers.
// The result holds references into the model and must not outlive it.
std::optional<AdapterTarget> adapterTarget(LanguageModel& model) {
  auto* lora = dynamic_cast<const LoRAModel*>(&model);
  auto* root = dynamic_cast<Module*>(&model);
  if (!lora || !root) return std::nullopt;
  return AdapterTarget{*lora, *root};
}

// Guards the unsigned cast in replaceModules: -1 would turn into the largest size_t, and the
// minimum there would then select all layers.
void checkLayerCount(const LoRAConfiguration& configuration) {
  if (configuration.numLayers < 0)
    throw std::invalid_argument("an adapter's layer count must not be negative, got " +
                                std::to_string(configuration.numLayers));
}

using Transform = std::function<std::shared_ptr<Module>(Module&)>;

// Replaces, inside each of the last numLayers adaptable layers, every module
// whose layer-relative path is one of the keys and for which `transform`
// yields a replacement. Returns whether anything was replaced.
bool replaceModules(const AdapterTarget& target, const LoRAConfiguration& configuration, const Transform& transform) {
  std::vector<std::shared_ptr<Module>> layers = target.lora.loraLayers();
  // A count beyond the available layers is clipped. With 32 layers, a count of 16 visits indices
  // 16 to 31, while 40 visits 0 to 31; a count of 0 visits none.
  const std::size_t count = std::min<std::size_t>(layers.size(), static_cast<std::size_t>(configuration.numLayers));
  const std::vector<std::string> keyList =
      configuration.loraParameters.keys ? *configuration.loraParameters.keys : target.lora.loraDefaultKeys();
  const std::set<std::string> keys(keyList.begin(), keyList.end());
  bool replacedAny = false;
  for (std::size_t i = layers.size() - count; i < layers.size(); ++i) {
    // Replacements are collected first and applied after the walk, because the walk hands out
    // plain pointers and replacing a module midway could destroy one still to be visited.
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> replacements;
    for (auto& [path, module] : layers[i]->namedModules()) {
      // A layer cannot put a new module in its own place; only modules below
      // it are replaced.
      if (path.empty() || !keys.count(path)) continue;
      if (auto replacement = transform(*module)) replacements.emplace_back(path, std::move(replacement));
    }
    for (auto& [path, replacement] : replacements) layers[i]->replaceModule(path, std::move(replacement));
    // Moving the elements out does not shrink the vector, so empty() still tells whether this
    // layer changed.
    replacedAny = replacedAny || !replacements.empty();
  }
  // Traces compiled before refer to the replaced layers.
  if (replacedAny) invalidateCompiledTraces(target.root);
  return replacedAny;
}

// The returned function keeps a reference to the configuration's parameters, so the configuration
// must outlive it. Both callers use it up while their configuration is alive.
Transform installTransform(const LoRAConfiguration& configuration) {
  const auto& p = configuration.loraParameters;
  const bool dora = configuration.fineTuneType == LoRAConfiguration::FineTuneType::dora;
  return [&p, dora](Module& module) -> std::shared_ptr<Module> {
    // A chosen path that names something other than a linear layer is skipped without an error.
    if (!isLinearLayer(module)) return nullptr;
    std::shared_ptr<LoRALayer> layer = dora ? DoRALinear::from(module, p.rank, p.scale, p.dropout)
                                            : LoRALinear::from(module, p.rank, p.scale, p.dropout);
    // LoRALayer does not derive from Module, so this is a cast across to the other base of the
    // same object; ownership stays shared.
    return std::dynamic_pointer_cast<Module>(layer);
  };
}

// Null for a module that is no adapter layer tells replaceModules to leave it alone;
// revertTransform follows the same rule.
std::shared_ptr<Module> fuseTransform(Module& module) {
  auto* layer = dynamic_cast<LoRALayer*>(&module);
  return layer ? layer->fused() : nullptr;
}

std::shared_ptr<Module> revertTransform(Module& module) {
  auto* layer = dynamic_cast<LoRALayer*>(&module);
  return layer ? layer->reverted() : nullptr;
}

// One leading sign is allowed: "12" and "-3" pass, while an empty string and a lone "+" do not.
// The digits are taken as unsigned char because isdigit is undefined for negative values.
bool isDecimalInteger(const std::string& s) {
  std::size_t start = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The path of a PEFT matrix relative to its layer: what follows the first
// "layers.<n>" after the first part.
std::optional<std::string> layerRelativeKey(const std::string& modulePath) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = modulePath.find('.', start);
    parts.push_back(modulePath.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  // For "model.layers.12.self_attn.q_proj" the match is at i = 1 and the key becomes
  // "self_attn.q_proj". Starting at 1 means a leading "layers" part is not matched.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i] != "layers" || !isDecimalInteger(parts[i + 1])) continue;
    // A path that stops at the index names the layer itself, which cannot be replaced from within.
    if (i + 2 == parts.size()) return std::nullopt;
    std::string key = parts[i + 2];
    for (std::size_t j = i + 3; j < parts.size(); ++j) key += "." + parts[j];
    return key;
  }
  return std::nullopt;
}

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

LoRAContainer::LoRAContainer(LoRAConfiguration configuration, ParameterTree parameters)
    : configuration_(std::move(configuration)), parameters_(std::move(parameters)) {
  evaluate(parameters_);
}

LoRAContainer LoRAContainer::from(const fs::path& directory) {
  LoRAConfiguration configuration = LoRAConfiguration::fromJSON(readWholeFile(directory / "adapter_config.json"));
  return LoRAContainer(std::move(configuration),
                       arrays::nn::unflatten(loadTensors(directory / "adapters.safetensors")));
}

LoRAContainer LoRAContainer::from(LanguageModel& model, const LoRAConfiguration& configuration) {
  auto target = adapterTarget(model);
  if (!target) throw ModelAdapterError::incompatibleModelType();
  checkLayerCount(configuration);
  // The order matters: the existing parameters are frozen before the adapter layers go in. Those
  // layers keep their own matrices out of freezing, so the trainable parameters captured below
  // include them but not the base weights.
  target->root.freeze(true, std::nullopt, false);
  replaceModules(*target, configuration, installTransform(configuration));
  return LoRAContainer(configuration, arrays::nn::unflatten(target->root.trainableParameters()));
}

LoRAContainer LoRAContainer::fromPEFT(const fs::path& directory, std::int64_t numLayers) {
  PEFTAdapterConfiguration peft = PEFTAdapterConfiguration::fromJSON(readWholeFile(directory / "adapter_config.json"));
  // Compared in upper case, so "lora" and "LoRA" are accepted as well; the error message keeps the
  // original spelling.
  std::string upper = peft.peftType;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper != "LORA")
    throw ModelAdapterError::unsupportedAdapterType("PEFT adapter type " + peft.peftType + " (only LORA is supported)");
  if (peft.useDora) throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with use_dora=true");
  // A rank of 0 would make the scale alpha / 0.
  if (peft.r <= 0) throw DecodingError::dataCorrupted({"r"}, "PEFT LoRA rank must be positive");

  const std::string prefix = "base_model.model.";
  const std::string endingA = ".lora_A.weight", endingB = ".lora_B.weight";
  std::map<std::string, Array> parameters;
  std::set<std::string> keys;
  for (auto& [stored, array] : loadTensors(directory / "adapter_model.safetensors")) {
    std::string name = stored.compare(0, prefix.size(), prefix) == 0 ? stored.substr(prefix.size()) : stored;
    std::string suffix;
    if (endsWith(name, endingA))
      suffix = ".lora_a";
    else if (endsWith(name, endingB))
      suffix = ".lora_b";
    else
      continue;
    // Both endings are 14 characters long, so one length serves for either. A stored
    // "base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight" ends up as
    // "model.layers.0.self_attn.q_proj.lora_a".
    const std::string modulePath = name.substr(0, name.size() - endingA.size());
    // A matrix outside a numbered layer adds no key but is still stored, so load refuses it unless
    // the model has a parameter at that path.
    if (auto key = layerRelativeKey(modulePath)) keys.insert(*key);
    // PEFT keeps A as rank × inputs and B as outputs × rank; the layers here multiply from the
    // left by inputs × rank and then rank × outputs.
    parameters[modulePath + suffix] = arrays::transpose(array);
  }

  // An alpha of 16 with rank 8 gives a scale of 2. The set has already merged the repeats of a key
  // across layers and across the A and B matrices.
  LoRAConfiguration configuration(
      numLayers, LoRAConfiguration::FineTuneType::lora,
      LoRAConfiguration::LoRAParameters(peft.r, peft.loraAlpha / static_cast<float>(peft.r), peft.loraDropout,
                                        std::vector<std::string>(keys.begin(), keys.end())));
  return LoRAContainer(std::move(configuration), arrays::nn::unflatten(parameters));
}

void LoRAContainer::load(LanguageModel& model) const {
  auto target = adapterTarget(model);
  if (!target) throw ModelAdapterError::incompatibleModelType();
  checkLayerCount(configuration_);
  replaceModules(*target, configuration_, installTransform(configuration_));

  // Every tensor must land on a parameter of the converted model; the
  // model's other parameters keep their values. Shapes are checked when the
  // layers run.
  std::map<std::string, Array> tensors;
  for (auto& [key, array] : arrays::nn::flatten(parameters_)) tensors[key] = array;
  std::set<std::string> known;
  for (auto& [key, array] : target->root.flattenedParameters()) known.insert(key);
  // All unknown names are gathered before throwing, so the message lists them together and no
  // tensor has been written when it is raised.
  std::string unknown;
  for (const auto& [key, array] : tensors)
    if (!known.count(key)) unknown += (unknown.empty() ? "" : ", ") + key;
  if (!unknown.empty()) throw arrays::nn::UpdateError("unhandled keys: " + unknown);
  target->root.update(tensors, false);
}

void LoRAContainer::fuse(LanguageModel& model) const {
  auto target = adapterTarget(model);
  if (!target) throw ModelAdapterError::incompatibleModelType();
  load(model);
  // Uses the positions that load has just filled, so the layers folded here carry this container's
  // tensors.
  replaceModules(*target, configuration_, fuseTransform);
}

void LoRAContainer::unload(LanguageModel& model) const noexcept {
  auto target = adapterTarget(model);
  // Bad input returns quietly here instead of going through checkLayerCount, whose exception would
  // end the program in a noexcept function.
  if (!target || configuration_.numLayers < 0) return;
  replaceModules(*target, configuration_, revertTransform);
}

}  // namespace LMCommon
