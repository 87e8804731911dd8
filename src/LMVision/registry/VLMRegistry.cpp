/*
 * Defines the known vision models as named constants and collects most of them in a shared
 * registry. Each accessor is generated by one macro line and builds its configuration through
 * known() on the first call. all() copies the listed constants, and shared() fills the registry
 * from that list once. Adding a model to the registry takes a declaration in the header, a macro
 * line and an entry in all(); without the last it is a named constant only.
 */
#include <LMVision/registry/VLMRegistry.hpp>

#include <LMVision/families/museglimmer/MuseGlimmerModel.hpp>

#include <optional>
#include <set>
#include <string>

namespace LMVision {

using LMCommon::ModelConfiguration;

namespace {

// These sets are constructed during static initialisation and read when an accessor first runs, so
// other files should not call the accessors from their own static initialisers.
const std::set<std::string> qwenEnd{"<|im_end|>"};
const std::set<std::string> gemma3End{"<end_of_turn>"};
const std::set<std::string> gemma4End{"<turn|>"};
const std::set<std::string> museGlimmerEnd{"<|eot|>", "<|end_of_text|>"};

constexpr const char* describe = "Describe the image in English";

// Fills in what most entries share. An entry giving only an id and a prompt, such as
// paligemma3bMix448_8bit, gets no extra end tokens, no tool-call format and no reasoning settings.
ModelConfiguration known(const char* id, const char* prompt, const std::set<std::string>& extraEOSTokens = {},
                         std::optional<LMCommon::ToolCallFormat> toolCallFormat = std::nullopt,
                         std::optional<LMCommon::ReasoningConfig> reasoningConfig = std::nullopt) {
  // The arguments are positional, so a change to the constructor's parameter order has to be
  // followed here.
  return ModelConfiguration(std::string(id), "main", std::nullopt, prompt, extraEOSTokens, std::nullopt, {},
                            toolCallFormat, std::move(reasoningConfig));
}

// The convention the MuseGlimmer family declares for itself.
LMCommon::ReasoningConfig museGlimmerReasoning() { return museGlimmerReasoningConfig(); }

}  // namespace

// Everything after the name goes to known() unchanged, so trailing arguments may be left out. The
// function-local static is built once, also under concurrent first calls, and later calls return a
// reference to the same object.
#define ORVANE_KNOWN_VLM(name, ...)                             \
  const ModelConfiguration& VLMRegistry::name() {               \
    static const ModelConfiguration value = known(__VA_ARGS__); \
    return value;                                               \
  }

// The name must match a static member declared in the header, or the generated definition does not
// compile.
ORVANE_KNOWN_VLM(paligemma3bMix448_8bit, "mlx-community/paligemma-3b-mix-448-8bit", describe)
ORVANE_KNOWN_VLM(qwen2VL2BInstruct4Bit, "mlx-community/Qwen2-VL-2B-Instruct-4bit", describe, qwenEnd)
ORVANE_KNOWN_VLM(qwen25VL3BInstruct4Bit, "mlx-community/Qwen2.5-VL-3B-Instruct-4bit", describe, qwenEnd)
ORVANE_KNOWN_VLM(qwen3VL4BInstructLMStudio4Bit, "lmstudio-community/Qwen3-VL-4B-Instruct-MLX-4bit", describe, qwenEnd)
ORVANE_KNOWN_VLM(qwen3VL4BInstruct8Bit, "mlx-community/Qwen3-VL-4B-Instruct-8bit", "Write a haiku about programming.",
                 qwenEnd)
ORVANE_KNOWN_VLM(smolvlmInstruct4Bit, "mlx-community/SmolVLM-Instruct-4bit", describe)
ORVANE_KNOWN_VLM(gemma3_4B_qat_4bit, "mlx-community/gemma-3-4b-it-qat-4bit", describe, gemma3End)
ORVANE_KNOWN_VLM(gemma3_12B_qat_4bit, "mlx-community/gemma-3-12b-it-qat-4bit", describe, gemma3End)
ORVANE_KNOWN_VLM(gemma3_27B_qat_4bit, "mlx-community/gemma-3-27b-it-qat-4bit", describe, gemma3End)
ORVANE_KNOWN_VLM(gemma4_E2B_it_4bit, "mlx-community/gemma-4-e2b-it-4bit", describe, gemma4End)
ORVANE_KNOWN_VLM(gemma4_E4B_it_4bit, "mlx-community/gemma-4-e4b-it-4bit", describe, gemma4End)
ORVANE_KNOWN_VLM(gemma4_26B_A4B_it_4bit, "mlx-community/gemma-4-26b-a4b-it-4bit", describe, gemma4End)
ORVANE_KNOWN_VLM(gemma4_31B_it_4bit, "mlx-community/gemma-4-31b-it-4bit", describe, gemma4End)
ORVANE_KNOWN_VLM(smolvlm2_500M_video, "HuggingFaceTB/SmolVLM2-500M-Video-Instruct-mlx",
                 "What is the main action or notable event happening in this segment? Describe it in one brief "
                 "sentence.")
ORVANE_KNOWN_VLM(fastvlm_0_5B_bf16, "mlx-community/FastVLM-0.5B-bf16", "Describe this image in detail.")
ORVANE_KNOWN_VLM(qwen35_27B_4bit, "mlx-community/Qwen3.5-27B-4bit", describe, qwenEnd)
ORVANE_KNOWN_VLM(qwen35_35B_A3B_4bit, "mlx-community/Qwen3.5-35B-A3B-4bit", describe, qwenEnd)
ORVANE_KNOWN_VLM(museGlimmer30B_4bit, "mlx-community/Muse-Glimmer-30B-4bit", describe, museGlimmerEnd,
                 LMCommon::ToolCallFormat::atem, museGlimmerReasoning())
ORVANE_KNOWN_VLM(lfm25VL_1_6B_4bit, "mlx-community/LFM2.5-VL-1.6B-4bit", "")
ORVANE_KNOWN_VLM(lfm2VL_1_6B_4bit, "mlx-community/LFM2-VL-1.6B-4bit", "")
ORVANE_KNOWN_VLM(ministral3_3B_instruct_2512_4bit, "mlx-community/Ministral-3-3B-Instruct-2512-4bit", "")

#undef ORVANE_KNOWN_VLM

std::vector<ModelConfiguration> VLMRegistry::all() {
  // The list is kept by hand and nothing ties it to the macro lines above. Each element is a copy,
  // so a caller may change its list without touching the constants.
  return {paligemma3bMix448_8bit(), qwen2VL2BInstruct4Bit(), qwen25VL3BInstruct4Bit(), qwen3VL4BInstructLMStudio4Bit(),
          qwen3VL4BInstruct8Bit(),  smolvlmInstruct4Bit(),   gemma3_4B_qat_4bit(),     gemma3_12B_qat_4bit(),
          gemma3_27B_qat_4bit(),    gemma4_E2B_it_4bit(),    gemma4_E4B_it_4bit(),     gemma4_26B_A4B_it_4bit(),
          gemma4_31B_it_4bit(),     smolvlm2_500M_video(),   fastvlm_0_5B_bf16(),      qwen35_27B_4bit(),
          qwen35_35B_A3B_4bit(),    museGlimmer30B_4bit()};
}

// Allocated and not deleted, so no destructor runs at exit and references held by other static
// objects, such as the shared model factory, remain valid.
VLMRegistry& VLMRegistry::shared() {
  static VLMRegistry* registry = new VLMRegistry(all());
  return *registry;
}

}  // namespace LMVision
