/*
 * Answers two linked questions: whether an engine can load a given architecture name, and which
 * variant of a catalogue model suits a memory tier. The status overloads for a variant and for an
 * opened repository only find the right name, then pass it to the overload that looks it up in the
 * table. VariantSelector::select narrows the variants by engine and by that status, then chooses
 * by tier and weight size. Nothing here alters a table in place; replacing returns a changed copy.
 */
#include <CatalogKit/EngineSupport.hpp>

#include <algorithm>
#include <span>

#include <MLXHelperEngine/ModelTypes.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

namespace CatalogKit {

namespace {

using OrvaneCore::EngineID;

// GGUF architecture names that llama.cpp loads.
constexpr std::string_view llamaCppArchitectures[] = {
    "afmoe",
    "apertus",
    "arcee",
    "arctic",
    "arwkv7",
    "baichuan",
    "bailingmoe",
    "bailingmoe2",
    "bailingmoe3",
    "beam",
    "bert",
    "bitnet",
    "bloom",
    "chameleon",
    "chatglm",
    "clef",
    "clip",
    "clover_moe",
    "codeshell",
    "cogvlm",
    "cohere2",
    "cohere2moe",
    "command-r",
    "dbrx",
    "deci",
    "deepseek",
    "deepseek2",
    "deepseek2-ocr",
    "deepseek32",
    "deepseek4",
    "deepseek41",
    "dflash",
    "dots1",
    "dots3note",
    "dream",
    "eagle3",
    "ernie4_5",
    "ernie4_5-moe",
    "eurobert",
    "exaone",
    "exaone-moe",
    "exaone4",
    "falcon",
    "falcon-h1",
    "flint",
    "gemma",
    "gemma-embedding",
    "gemma-embedding2",
    "gemma2",
    "gemma3",
    "gemma3n",
    "gemma4",
    "gemma4-assistant",
    "glm-dsa",
    "glm4",
    "glm4moe",
    "glm5-next",
    "gpt-oss",
    "gpt2",
    "gptj",
    "gptneox",
    "granite",
    "granite_swa",
    "granitehybrid",
    "granitemoe",
    "graniteswitch",
    "grok",
    "grovemoe",
    "hrm_text",
    "hunyuan-dense",
    "hunyuan-moe",
    "hunyuan_vl",
    "hy_v3",
    "hy_v4",
    "inkling2",
    "internlm2",
    "jais",
    "jais2",
    "jamba",
    "jina-bert-v2",
    "jina-bert-v3",
    "k2-horizon",
    "kimi-k3",
    "kimi-k31",
    "kimi-linear",
    "kolibri1",
    "laguna",
    "lfm2",
    "lfm2moe",
    "lfm3",
    "limite",
    "llada",
    "llada-moe",
    "llama",
    "llama-embed",
    "llama4",
    "maincoder",
    "maion-coder",
    "mamba",
    "mamba2",
    "maple",
    "mellum",
    "metis16",
    "mimo2",
    "minicpm",
    "minicpm3",
    "minimax-01",
    "minimax-m2",
    "minimax-m3",
    "mistral-large4",
    "mistral3",
    "mistral4",
    "modern-bert",
    "mpt",
    "muse-glimmer",
    "muse-spark",
    "nanbeige",
    "nemotron",
    "nemotron_h",
    "nemotron_h_moe",
    "neo-bert",
    "nomic-bert",
    "nomic-bert-moe",
    "olmo",
    "olmo2",
    "olmoe",
    "openelm",
    "orion",
    "paddleocr",
    "pangu-embedded",
    "phi2",
    "phi3",
    "phimoe",
    "plamo",
    "plamo2",
    "plamo3",
    "plm",
    "pockettts",
    "qwen",
    "qwen2",
    "qwen2moe",
    "qwen2vl",
    "qwen3",
    "qwen35",
    "qwen35moe",
    "qwen3moe",
    "qwen3next",
    "qwen3tts",
    "qwen3vl",
    "qwen3vlmoe",
    "qwen4exp",
    "refact",
    "ricursive",
    "rnd1",
    "rwkv6",
    "rwkv6qwen2",
    "rwkv7",
    "seed_oss",
    "sensenova_u1",
    "smallthinker",
    "smollm3",
    "spark2_5",
    "stablelm",
    "starcoder",
    "starcoder2",
    "step35",
    "t5",
    "t5encoder",
    "talkie",
    "vllm-decision2",
    "wavtokenizer-dec",
    "xing4_0",
    "xverse",
    "zonos3",
};

// The model types the built-in MLX helper loads: its own lists.
std::set<std::string> mlxModelTypes() {
  namespace Helper = MLXHelperEngine::SupportedModels;
  // A name that stands in more than one of the helper's lists is kept once, and which list it came
  // from is lost.
  std::set<std::string> types;
  // The spans give the lists one common type; arrays of different lengths could not share a braced
  // list.
  for (const auto& list : {std::span<const std::string_view>(Helper::textModelTypes),
                           std::span<const std::string_view>(Helper::visionModelTypes),
                           std::span<const std::string_view>(Helper::embeddingModelTypes)})
    types.insert(list.begin(), list.end());
  return types;
}

}  // namespace

const EngineSupport& EngineSupport::builtIn() {
  // Built on the first call. C++ guarantees that threads racing to that call still get one
  // finished table, and the reference stays valid until the program exits.
  static const EngineSupport table{{
      {EngineID::llamaCpp, {std::begin(llamaCppArchitectures), std::end(llamaCppArchitectures)}},
      {EngineID::mlx, mlxModelTypes()},
  }};
  return table;
}

EngineSupportStatus EngineSupport::status(EngineID engine, std::optional<std::string_view> architecture) const {
  // Unknown is kept apart from needsEngineUpdate because select drops only the latter. With a
  // table that holds just llama.cpp and {"llama"}, asking for "qwen" on llama.cpp gives
  // needsEngineUpdate, while any name on MLX gives unknown.
  if (!architecture || architecture->empty() || architectures.empty()) return EngineSupportStatus::unknown;
  auto it = architectures.find(engine);
  if (it == architectures.end()) return EngineSupportStatus::unknown;
  // The match is exact, including case. The temporary string is needed because this set's default
  // ordering cannot look up a string_view.
  return it->second.contains(std::string(*architecture)) ? EngineSupportStatus::supported
                                                         : EngineSupportStatus::needsEngineUpdate;
}

EngineSupportStatus EngineSupport::status(const CatalogueModel& model, const CatalogueVariant& variant) const {
  auto engine = variant.engineID();
  if (!engine) return EngineSupportStatus::unknown;
  std::optional<std::string_view> name;
  // A model without architecture data, or with no name for this engine, leaves the name unset,
  // which the lookup answers with unknown.
  if (model.architecture) {
    if (const auto& arch = model.architecture->archName(*engine)) name = *arch;
  }
  return status(*engine, name);
}

EngineSupportStatus EngineSupport::status(const HFRepoDetail& repository, EngineID engine) const {
  std::optional<std::string_view> name;
  // Each engine reads only its own field, so a GGUF name is never looked up among MLX model types.
  // An MLX query on a repository without a configuration therefore ends as unknown.
  if (engine == EngineID::mlx && repository.config && repository.config->modelType) {
    name = *repository.config->modelType;
  } else if (engine == EngineID::llamaCpp && repository.gguf && repository.gguf->architecture) {
    name = *repository.gguf->architecture;
  }
  return status(engine, name);
}

// Swaps the engine's whole set and does not merge. Passing an empty set makes every non-empty name
// on that engine answer needsEngineUpdate; the other engines keep their entries.
EngineSupport EngineSupport::replacing(EngineID engine, std::set<std::string> names) const {
  EngineSupport copy = *this;
  copy.architectures[engine] = std::move(names);
  return copy;
}

const std::set<EngineID>& VariantSelector::allEngines() {
  static const std::set<EngineID> engines{EngineID::llamaCpp, EngineID::mlx};
  return engines;
}

std::vector<CatalogueVariant> VariantSelector::variants(const CatalogueModel& model,
                                                        const std::set<EngineID>& engines) {
  std::vector<CatalogueVariant> out;
  for (const auto& v : model.variants)
    if (auto e = v.engineID(); e && engines.contains(*e)) out.push_back(v);
  return out;
}

// Compares with the same description text that select uses for its tier, so both directions agree.
// "128" does not match "128+".
std::optional<HardwareKit::MemoryTier> VariantSelector::tier(std::string_view name) {
  for (auto t : HardwareKit::allMemoryTiers)
    if (HardwareKit::description(t) == name) return t;
  return std::nullopt;
}

// Example for tier "96" with no preferred variant: minimums "8", "96" and "128+" at 5, 50 and 90
// GB. The third is skipped and 50 GB beats 5 GB. Nothing is returned only when no variant runs on
// the given engines.
std::optional<CatalogueVariant> VariantSelector::select(const CatalogueModel& model, HardwareKit::MemoryTier t,
                                                        const std::set<EngineID>& engines,
                                                        const std::optional<EngineSupport>& support) {
  auto candidates = variants(model, engines);
  if (support) {
    std::vector<CatalogueVariant> loadable;
    for (const auto& v : candidates)
      if (support->status(model, v) != EngineSupportStatus::needsEngineUpdate) loadable.push_back(v);
    // When every candidate needs an engine update the full list stays, so the result can be a
    // variant that the installed engine does not load yet.
    if (!loadable.empty()) candidates = std::move(loadable);
  }
  const std::string text = HardwareKit::description(t);
  // A stated preference overrides both the minimum tier and the size. If several variants name the
  // tier, the first in document order wins.
  for (const auto& v : candidates)
    if (std::find(v.preferredForTiers.begin(), v.preferredForTiers.end(), text) != v.preferredForTiers.end()) return v;

  // Points into candidates, which must not change from here on.
  const CatalogueVariant* best = nullptr;
  for (const auto& v : candidates) {
    // A missing or unrecognised minimum tier rules a variant out of this pass, but the last one
    // still considers it.
    auto minimum = v.minTier ? tier(*v.minTier) : std::nullopt;
    if (!minimum || HardwareKit::rawValue(*minimum) > HardwareKit::rawValue(t)) continue;
    if (!best || v.effectiveWeightsBytes() > best->effectiveWeightsBytes()) best = &v;
  }
  if (best) return *best;
  // Reached only with best still null, so the first candidate is taken and strictly smaller ones
  // replace it; a tie keeps the earlier one.
  for (const auto& v : candidates)
    if (!best || v.effectiveWeightsBytes() < best->effectiveWeightsBytes()) best = &v;
  if (best) return *best;
  return std::nullopt;
}

}  // namespace CatalogKit

std::size_t std::hash<CatalogKit::EngineSupport>::operator()(const CatalogKit::EngineSupport& s) const noexcept {
  std::size_t seed = s.architectures.size();
  // Map and set iterate in sorted order, so equal tables feed the same sequence and get equal
  // hashes. Mixing in each set's size marks where one engine's names end.
  for (const auto& [engine, names] : s.architectures) {
    OrvaneCore::hashCombine(seed, OrvaneCore::hashOf(engine));
    OrvaneCore::hashCombine(seed, names.size());
    for (const auto& n : names) OrvaneCore::hashCombine(seed, std::hash<std::string>{}(n));
  }
  return seed;
}
