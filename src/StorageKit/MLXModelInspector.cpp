/*
 * Examines an MLX model folder and turns its config.json, weight list, tokenizer files and chat
 * template into an MLXModelInfo. The main path is inspect, which throws a user-facing error as
 * soon as a required part is missing, then gathers the config values and finally derives the
 * key/value layout from them. Most values are looked up in the nested "text_config" first and in
 * the outer config second. The folder predicates can be used alone and answer false where inspect
 * would throw. The info's own methods derive a label, a head size and a memory profile from the
 * gathered fields, and the hash at the end covers the same fields.
 */
#include <StorageKit/MLXModelInspector.hpp>

#include <textcoding/AsciiText.hpp>

#include <jsontext/Parse.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <textcoding/UTF8.hpp>

#include <OrvaneCore/UserFacingError.hpp>
#include <StorageKit/ChatTemplateProbe.hpp>
#include <StorageKit/GGUFInspector.hpp>
#include <StorageKit/HashCombine.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/SlidingWindowRules.hpp>

namespace StorageKit {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Gives nothing for a missing path, a directory or a file that can't be opened, while an empty
// file gives an empty string. The error code overload keeps a failed status check from throwing.
std::optional<std::string> readFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A missing file, invalid JSON and JSON that is not an object all give nothing, so callers can't
// tell them apart. That is why inspect reads and parses config.json itself, with a separate
// message for each case.
std::optional<json> readJSONObject(const fs::path& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto parsed = jsontext::tryParse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// A JSON number or boolean as a whole number, fractions truncated toward zero.
std::optional<std::int64_t> integerReading(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned values are tested first because is_number_integer is also true for them, and reading
  // one above INT64_MAX as signed would turn it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // The upper bound is excluded because the constant is 2^63, one more than the largest signed
    // value, while -2^63 still fits. Casting a double outside this range is undefined. 4096.9 has
    // become 4096 by now.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Three answers are possible: true, false and unknown. Numbers count as true unless zero; a
// missing key or a string is unknown, which callers must not take for false.
std::optional<bool> truthReading(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  return std::nullopt;
}

// All or nothing: one element that is not a string discards the whole list, since dropping just
// that element would shift the positions of the later ones. An empty array gives an empty list,
// not nothing.
std::optional<std::vector<std::string>> stringList(const json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Unlike value(), this returns a pointer even when the key holds a JSON null, so callers check the
// type themselves. The pointer refers into the config and lives only as long as it does.
const json* topLevel(const json& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

// A weight name from an index must stay inside the model folder.
bool staysInside(const std::string& name) {
  const fs::path p(name);
  if (name.empty() || p.is_absolute()) return false;
  // Even a ".." that would lead back into the folder is refused, such as "a/../b". Names in
  // subfolders, such as "parts/a.safetensors", pass.
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// The shortest context the model helper serves.
constexpr std::int64_t minimumChatContext = 256;

[[noreturn]] void refuse(std::string reason) {
  throw OrvaneCore::UserFacingError::modelFileUnreadable(std::move(reason));
}

}  // namespace

// For these model types the type alone makes an embedder, unless the architectures name a
// classifier.
const std::set<std::string>& MLXModelInspector::embeddingModelTypes() {
  static const std::set<std::string> types{"bert", "roberta", "xlm-roberta", "distilbert", "nomic_bert"};
  return types;
}

// For these types the model type is not enough: isEmbedder also wants "embed" in one of the
// model's names.
const std::set<std::string>& MLXModelInspector::embeddingCapableModelTypes() {
  static const std::set<std::string> types{"qwen3", "gemma3", "gemma3_text", "gemma3n", "lfm2"};
  return types;
}

// A null counts as absent, so the search moves on: null in text_config and 4096 in the outer
// config gives 4096. The returned pointer refers into one of the two arguments, which must outlive
// it.
const json* MLXModelInspector::value(const std::string& key, const json& textConfig, const json& config) {
  for (const json* level : {&textConfig, &config}) {
    if (!level->is_object()) continue;
    auto it = level->find(key);
    if (it != level->end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// The first value that is not null decides. If text_config holds a string under the key, the
// result is nothing, even when the outer config has a number.
std::optional<std::int64_t> MLXModelInspector::integer(const std::string& key, const json& textConfig,
                                                       const json& config) {
  const json* v = value(key, textConfig, config);
  return v ? integerReading(*v) : std::nullopt;
}

std::optional<FitKit::SlidingWindow> MLXModelInspector::slidingWindow(std::optional<std::int64_t> layers,
                                                                      const json& textConfig, const json& config) {
  if (!layers || *layers <= 0) return std::nullopt;
  auto w = integer("sliding_window", textConfig, config);
  if (!w || *w <= 0) return std::nullopt;
  // Comparing the optional with false matches only an explicit "off"; a config without the key
  // carries on.
  if (truthReading(value("use_sliding_window", textConfig, config)) == false) return std::nullopt;
  if (auto types = stringList(value("layer_types", textConfig, config))) {
    // Only entries for layers that exist are counted. With 4 layers and 6 entries the last 2 are
    // ignored, and a shorter list is read to its end.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(types->size()), *layers));
    const auto c = std::count(types->begin(), types->begin() + static_cast<std::ptrdiff_t>(n), "sliding_attention");
    // With 4 layers of which the first 3 are "sliding_attention", the window covers 3 layers. If
    // none slide there is no window at all, and the pattern below is not consulted, because a
    // readable list takes precedence.
    return c >= 1 ? std::optional(FitKit::SlidingWindow{*w, static_cast<std::int64_t>(c)}) : std::nullopt;
  }
  if (const json* p = value("sliding_window_pattern", textConfig, config); p && p->is_number()) {
    auto pattern = integerReading(*p);
    if (!pattern) return std::nullopt;
    const auto c = SlidingWindowRules::swaLayerCount(*layers, *pattern, false);
    return c >= 1 ? std::optional(FitKit::SlidingWindow{*w, c}) : std::nullopt;
  }
  // A window size alone doesn't tell which layers use it, so no window is reported.
  return std::nullopt;
}

// Decides by model type first and then by either architectures or names, depending on which of the
// two sets holds the type. An unknown type is never an embedder.
bool MLXModelInspector::isEmbedder(const std::optional<std::string>& modelType,
                                   const std::vector<std::string>& architectures,
                                   const std::vector<std::string>& names) {
  if (!modelType) return false;
  if (embeddingModelTypes().contains(*modelType)) {
    // A classifier (reranker) of an embedding family is no embedder.
    return std::none_of(architectures.begin(), architectures.end(),
                        [](const std::string& a) { return a.find("ForSequenceClassification") != std::string::npos; });
  }
  if (embeddingCapableModelTypes().contains(*modelType))
    return std::any_of(names.begin(), names.end(), [](const std::string& n) {
      // Lowercasing lets "Qwen3-Embedding" match as well as "qwen3-embed".
      return textcoding::asciiLowercased(n).find("embed") != std::string::npos;
    });
  return false;
}

// Prefers the files named by the index and falls back to listing the folder. Names from the index
// may not exist on disk; inspect checks that. An empty result means no weights were found or the
// folder could not be read.
std::vector<std::string> MLXModelInspector::weightFiles(const fs::path& folder) {
  if (auto index = readJSONObject(folder / "model.safetensors.index.json")) {
    auto map = index->find("weight_map");
    if (map != index->end() && map->is_object() && !map->empty()) {
      // Many tensors usually share one file, so the set reduces them to one entry per file,
      // already sorted.
      std::set<std::string> names;
      bool usable = true;
      for (const auto& [tensor, file] : map->items()) {
        if (!file.is_string() || !staysInside(file.get<std::string>())) {
          // One unusable entry rejects the whole index rather than yielding a partial list, and
          // the folder listing takes over.
          usable = false;
          break;
        }
        names.insert(file.get<std::string>());
      }
      if (usable) return {names.begin(), names.end()};
    }
  }
  std::vector<std::string> listed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    auto name = it->path().filename().string();
    if (name.ends_with(".safetensors")) listed.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting gives the same folder the same list each time, which
  // the order-dependent hash below relies on.
  std::sort(listed.begin(), listed.end());
  return listed;
}

// A quick test that parses nothing: config.json must exist beside at least one .safetensors entry.
// A folder can pass here and still be refused by inspect, for example when tokenizer.json is
// missing.
bool MLXModelInspector::isModelFolder(const fs::path& folder) {
  if (!pathExists(folder / "config.json")) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().string().ends_with(".safetensors")) return true;
  }
  return false;
}

// For the two separate template files mere existence is enough, while tokenizer_config.json must
// hold a "chat_template" that is not null. The content is not examined, so this can be true where
// chatTemplateText returns nothing.
bool MLXModelInspector::hasChatTemplate(const fs::path& folder) {
  if (pathExists(folder / "chat_template.jinja") || pathExists(folder / "chat_template.json")) return true;
  auto config = readJSONObject(folder / "tokenizer_config.json");
  if (!config) return false;
  auto it = config->find("chat_template");
  return it != config->end() && !it->is_null();
}

// Collects the text from every source instead of stopping at the first, so the probes in inspect
// see all templates of the model. The joined result is meant for searching, not for rendering.
std::optional<std::string> MLXModelInspector::chatTemplateText(const fs::path& folder) {
  std::vector<std::string> parts;
  if (auto jinja = readFile(folder / "chat_template.jinja")) parts.push_back(textcoding::toValidUTF8(*jinja));
  for (const char* file : {"chat_template.json", "tokenizer_config.json"}) {
    auto object = readJSONObject(folder / file);
    if (!object) continue;
    auto it = object->find("chat_template");
    if (it == object->end()) continue;
    if (it->is_string()) {
      parts.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      // Named templates: [{"name": "default", "template": "..."}, ...]
      for (const auto& entry : *it) {
        if (!entry.is_object()) continue;
        auto t = entry.find("template");
        if (t != entry.end() && t->is_string()) parts.push_back(t->get<std::string>());
      }
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string joined = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) joined += "\n" + parts[i];
  return joined;
}

MLXModelInfo MLXModelInspector::inspect(const fs::path& folderIn) {
  const fs::path folder = standardizedPath(folderIn.string());
  auto configText = readFile(folder / "config.json");
  if (!configText) refuse("this folder has no config.json, so it isn\u2019t an MLX model.");
  // A failed parse becomes a JSON null, which is not an object, so the next check covers both
  // broken JSON and valid JSON of another kind.
  const json config = jsontext::tryParse(*configText).value_or(json());
  if (!config.is_object()) refuse("config.json isn\u2019t valid JSON.");
  const json* textConfigValue = topLevel(config, "text_config");
  // An empty object stands in for a missing text_config, so the lookups below need no special case
  // and fall through to the outer config.
  const json textConfig = textConfigValue && textConfigValue->is_object() ? *textConfigValue : json::object();

  MLXModelInfo info;
  info.directory = folder;
  info.weightFiles = weightFiles(folder);
  if (info.weightFiles.empty()) refuse("this folder has no .safetensors weights.");
  // All missing files are gathered before refusing so that the message can give the count, such as
  // 2 of 5. This matters for names taken from an index, as listed files were just seen in the
  // folder.
  std::vector<std::string> missing;
  for (const auto& name : info.weightFiles)
    if (!pathExists(folder / name)) missing.push_back(name);
  if (!missing.empty())
    refuse("the weight file " + missing.front() + " is missing (" + std::to_string(missing.size()) + " of " +
           std::to_string(info.weightFiles.size()) + ").");
  if (!pathExists(folder / "tokenizer.json")) refuse("this folder has no tokenizer.json.");

  // The quantisation object: "quantization", else "quantization_config".
  json quantization = json::object();
  // Only an absent or null "quantization" lets "quantization_config" be read. Any other value that
  // is not an object leaves the settings empty.
  if (const json* q = topLevel(config, "quantization"); q && !q->is_null()) {
    if (q->is_object()) quantization = *q;
  } else if (const json* qc = topLevel(config, "quantization_config"); qc && qc->is_object()) {
    quantization = *qc;
  }
  // Passed as the text level so that the two quantisation lookups see nothing but the quantisation
  // object.
  const json none = json::object();

  info.layers = integer("num_hidden_layers", textConfig, config);
  // The outer type comes first here, the reverse of value(), so a model with a nested text_config
  // goes by its own type rather than that of its text part.
  if (const json* t = topLevel(config, "model_type"); t && t->is_string()) {
    info.modelType = t->get<std::string>();
  } else if (auto it = textConfig.find("model_type"); it != textConfig.end() && it->is_string()) {
    info.modelType = it->get<std::string>();
  }
  info.headCount = integer("num_attention_heads", textConfig, config);
  info.headCountKV = integer("num_key_value_heads", textConfig, config);
  info.hiddenSize = integer("hidden_size", textConfig, config);
  info.explicitHeadDim = integer("head_dim", textConfig, config);
  info.maxPositions = integer("max_position_embeddings", textConfig, config);
  // This value stands only if no layout can be built further down; otherwise the layout's window
  // replaces it.
  info.slidingWindow = slidingWindow(info.layers, textConfig, config);
  info.quantBits = integer("bits", none, quantization);
  info.quantGroupSize = integer("group_size", none, quantization);
  // A "torch_dtype" that is present but not a string still keeps "dtype" from being read.
  if (const json* d = value("torch_dtype", textConfig, config)) {
    if (d->is_string()) info.dtype = d->get<std::string>();
  } else if (const json* d2 = value("dtype", textConfig, config); d2 && d2->is_string()) {
    info.dtype = d2->get<std::string>();
  }

  // File names in the list are unique, so no shard is counted twice.
  for (const auto& name : info.weightFiles) info.weightsBytes += GGUFInspector::fileSize(folder / name);

  info.hasChatTemplate = hasChatTemplate(folder);
  const auto templateText = chatTemplateText(folder);
  info.templateSupportsTools = ChatTemplateProbe::supportsTools(templateText);
  info.templateHasThinkingToggle = ChatTemplateProbe::hasThinkingToggle(templateText);

  const json* vision = topLevel(config, "vision_config");
  // Either sign is enough: a vision_config that is not null, even an empty object, or a
  // preprocessor_config.json in the folder.
  info.isVision = (vision && !vision->is_null()) || pathExists(folder / "preprocessor_config.json");
  // Vision models skip the embedder test, so they are also held to the minimum context below.
  if (!info.isVision) {
    auto architectures = stringList(topLevel(config, "architectures")).value_or(std::vector<std::string>{});
    const json* nameOrPath = topLevel(config, "_name_or_path");
    // The folder may have been renamed, so the name recorded in the config is tried too; an empty
    // string in its place can't match.
    std::vector<std::string> names{folder.filename().string(),
                                   nameOrPath && nameOrPath->is_string() ? nameOrPath->get<std::string>() : ""};
    info.isEmbedder = isEmbedder(info.modelType, architectures, names);
  }
  // Reaching this line proves it, since a missing tokenizer.json was refused above.
  info.hasTokenizer = true;
  // The helper serves chat models with a context of at least 256 tokens; a
  // model with fewer positions could never answer (embedders read their own
  // limit).
  if (!info.isEmbedder && info.maxPositions && *info.maxPositions < minimumChatContext)
    refuse("its max_position_embeddings is " + std::to_string(*info.maxPositions) +
           ", and Orvane needs a context of at least " + std::to_string(minimumChatContext) + " tokens.");

  const auto kvHeads = info.headCountKV ? info.headCountKV : info.headCount;
  const auto headDim = info.headDim();
  // memoryProfile needs the same three values, so when the layout is skipped here there is no
  // profile either.
  if (info.layers && kvHeads && headDim) {
    FitKit::ConfigKVLayout::Input in(*info.layers, *kvHeads, *headDim);
    in.layerTypes = stringList(value("layer_types", textConfig, config));
    in.fullAttentionInterval = integer("full_attention_interval", textConfig, config);
    in.numKVSharedLayers = integer("num_kv_shared_layers", textConfig, config);
    in.globalHeadDim = integer("global_head_dim", textConfig, config);
    in.numGlobalKVHeads = integer("num_global_key_value_heads", textConfig, config);
    in.slidingWindow = integer("sliding_window", textConfig, config);
    in.slidingWindowPattern = integer("sliding_window_pattern", textConfig, config);
    in.useSlidingWindow = truthReading(value("use_sliding_window", textConfig, config));
    in.linearConvKernel = integer("linear_conv_kernel_dim", textConfig, config);
    in.linearKeyHeads = integer("linear_num_key_heads", textConfig, config);
    in.linearValueHeads = integer("linear_num_value_heads", textConfig, config);
    in.linearKeyHeadDim = integer("linear_key_head_dim", textConfig, config);
    in.linearValueHeadDim = integer("linear_value_head_dim", textConfig, config);
    info.layout = FitKit::ConfigKVLayout(in);
    // Keeps the two windows in agreement. If the layout has none, an earlier value is cleared as
    // well.
    info.slidingWindow = info.layout->slidingWindow;
  }
  return info;
}

// Explicit bits win over the data type: 4 gives "4bit". Without bits the three known float types
// get short names, and another type is returned in its original spelling.
std::optional<std::string> MLXModelInfo::quantLabel() const {
  if (quantBits) return std::to_string(*quantBits) + "bit";
  if (!dtype) return std::nullopt;
  const auto lower = textcoding::asciiLowercased(*dtype);
  if (lower == "bfloat16") return "bf16";
  if (lower == "float16") return "f16";
  if (lower == "float32") return "f32";
  return dtype;
}

std::optional<std::int64_t> MLXModelInfo::headDim() const {
  if (explicitHeadDim) return explicitHeadDim;
  // Whole-number division: a hidden size of 4096 with 32 heads gives 128. The check above zero
  // prevents a division by zero.
  if (hiddenSize && headCount && *headCount > 0) return *hiddenSize / *headCount;
  return std::nullopt;
}

// Returns nothing unless layers, key/value heads and head size are all known, because a partial
// profile would carry made-up numbers.
std::optional<FitKit::ModelMemoryProfile> MLXModelInfo::memoryProfile() const {
  const auto kvHeads = headCountKV ? headCountKV : headCount;
  const auto head = headDim();
  if (!layers || !kvHeads || !head) return std::nullopt;
  FitKit::ModelMemoryProfile p;
  p.weightsBytes = weightsBytes;
  p.layers = *layers;
  p.kvHeads = *kvHeads;
  p.headDim = *head;
  p.maxContext = maxPositions;
  p.slidingWindow = slidingWindow;
  if (isVision) p.visionFamily = FitKit::visionFamily(modelType);
  // Applied last, so that nothing set above overwrites what the layout puts into the profile.
  if (layout) p.apply(*layout);
  return p;
}

}  // namespace StorageKit

std::size_t std::hash<StorageKit::MLXModelInfo>::operator()(const StorageKit::MLXModelInfo& i) const noexcept {
  using StorageKit::detail::hashAll;
  // Reduces a window to the hash of its two numbers while keeping "no window" as an empty
  // optional.
  auto window = [](const std::optional<FitKit::SlidingWindow>& w) {
    return w ? std::optional(hashAll(w->tokens, w->layers)) : std::nullopt;
  };
  std::size_t files = 0;
  // Each step feeds the previous result in, so the order of the files affects the hash; equal
  // infos need equal order.
  for (const auto& f : i.weightFiles) files = hashAll(files, f);
  // Stays empty when there is no layout, which keeps that case apart from a layout whose numbers
  // are zero.
  std::optional<std::size_t> layout;
  if (i.layout) {
    const auto& l = *i.layout;
    layout = hashAll(l.kvLayers, l.recurrentLayers, l.recurrentStateBytes, l.kvHeads, l.headDim, l.swaKVHeads,
                     l.swaHeadDim, window(l.slidingWindow));
  }
  return hashAll(i.directory.native(), i.modelType, i.layers, i.headCount, i.headCountKV, i.hiddenSize,
                 i.explicitHeadDim, i.maxPositions, window(i.slidingWindow), i.quantBits, i.quantGroupSize, i.dtype,
                 files, i.weightFiles.size(), i.weightsBytes, i.hasTokenizer, i.hasChatTemplate,
                 i.templateSupportsTools, i.isVision, i.isEmbedder, i.templateHasThinkingToggle, layout);
}
