/*
 * Turns a fixed table of model repository ids into model configurations. The table rows are plain
 * C strings plus an optional tool-call format, and all() converts them once into configurations,
 * in table order, and returns a copy of the result. The shared registry is filled from such a copy
 * the first time it is asked for. A new model therefore needs only a new row, unless it also needs
 * its own message generator, which all() picks by the id's prefix.
 */
#include <LMText/registry/LLMRegistry.hpp>

#include <LMText/families/gemma/Gemma3Text.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace LMText {

using LMCommon::ModelConfiguration;
using LMCommon::ToolCallFormat;

namespace {

// One row of the table. The rows are filled by position, so a reordered or inserted field changes
// the meaning of every row below. The id must not be null, because all() builds a std::string from
// it.
struct KnownModel {
  const char* id;
  const char* defaultPrompt;
  const char* extraEOSToken;  // null for none
  // Passed on unchanged; std::nullopt means the table states no format for the model.
  std::optional<ToolCallFormat> toolCallFormat;
};

// These strings become the extra end-of-sequence tokens, so they must keep the exact spelling of
// the model's own token text.
constexpr const char* endOfTurn = "<end_of_turn>";
// Named by the two gemma-4 rows, while the gemma-3, gemma-3n and translategemma rows name
// endOfTurn. The bar stands on the right side only, unlike in the three tokens below.
constexpr const char* turnEnd = "<turn|>";
constexpr const char* eotId = "<|eot_id|>";
constexpr const char* end = "<|end|>";
constexpr const char* imEnd = "<|im_end|>";

// Prompts named by several rows: editing one changes the sample prompt of each row that names it.
// Rows with a prompt of their own, or a differently capitalised one, spell it out in place.
constexpr const char* fruit = "What is the difference between a fruit and a vegetable?";
constexpr const char* hello = "Hello, how are you?";
constexpr const char* translate = "Translate the following text into Chinese: Hello, how are you?";
constexpr const char* sky = "Why is the sky blue?";
constexpr const char* lettuce = "What is the difference between lettuce and cabbage?";
constexpr const char* gravity = "What is the gravity on Mars and the moon?";
constexpr const char* spain = "Tell me about the history of Spain.";

// A function-local static is built at the first call, so the table does not depend on the order in
// which global objects of other source files are initialised. Row order is visible outside, since
// all() keeps it.
const std::vector<KnownModel>& knownModels() {
  static const std::vector<KnownModel> models = {
      {"mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX", "func sortArray(_ array: [Int]) -> String { <FILL_ME> }",
       nullptr, std::nullopt},
      {"mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "Is 9.9 greater or 9.11?", nullptr, std::nullopt},
      {"tiiuae/Falcon-H1R-7B", "If the product of two numbers is 360 and their GCD is 6, what is their LCM?", nullptr,
       std::nullopt},
      {"mlx-community/quantized-gemma-2b-it", "what is the difference between lettuce and cabbage?", nullptr,
       std::nullopt},
      {"mlx-community/gemma-2-2b-it-4bit", lettuce, nullptr, std::nullopt},
      {"mlx-community/gemma-2-9b-it-4bit", lettuce, nullptr, std::nullopt},
      {"mlx-community/gemma-3-1b-it-qat-4bit", fruit, endOfTurn, std::nullopt},
      {"mlx-community/gemma-3n-E4B-it-lm-bf16", fruit, endOfTurn, std::nullopt},
      {"mlx-community/gemma-3n-E2B-it-lm-bf16", fruit, endOfTurn, std::nullopt},
      {"mlx-community/gemma-3n-E4B-it-lm-4bit", fruit, endOfTurn, std::nullopt},
      {"mlx-community/gemma-3n-E2B-it-lm-4bit", fruit, endOfTurn, std::nullopt},
      {"mlx-community/gemma-4-e4b-it-4bit", fruit, turnEnd, std::nullopt},
      {"mlx-community/gemma-4-e2b-it-4bit", fruit, turnEnd, std::nullopt},
      {"mlx-community/translategemma-4b-it-4bit", hello, endOfTurn, std::nullopt},
      {"mlx-community/translategemma-4b-it-8bit", hello, endOfTurn, std::nullopt},
      {"mlx-community/translategemma-12b-it-4bit", hello, endOfTurn, std::nullopt},
      {"mlx-community/translategemma-12b-it-8bit", hello, endOfTurn, std::nullopt},
      {"mlx-community/translategemma-27b-it-4bit", hello, endOfTurn, std::nullopt},
      {"mlx-community/translategemma-27b-it-8bit", hello, endOfTurn, std::nullopt},
      {"mlx-community/Hunyuan-MT-7B-4bit", translate, nullptr, std::nullopt},
      {"mlx-community/Hunyuan-MT-7B-8bit", translate, nullptr, std::nullopt},
      {"mlx-community/Hy-MT2-7B-4bit", translate, nullptr, std::nullopt},
      {"mlx-community/Hy-MT2-7B-8bit", translate, nullptr, std::nullopt},
      {"mlx-community/granite-3.3-2b-instruct-4bit", "", nullptr, std::nullopt},
      {"mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", "", nullptr, std::nullopt},
      {"mlx-community/helium-1-preview-2b-4bit", sky, nullptr, std::nullopt},
      {"mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", fruit, eotId, std::nullopt},
      {"mlx-community/Llama-3.2-1B-Instruct-4bit", fruit, eotId, std::nullopt},
      {"mlx-community/Llama-3.2-3B-Instruct-4bit", fruit, eotId, std::nullopt},
      {"mlx-community/Meta-Llama-3-8B-Instruct-4bit", fruit, eotId, std::nullopt},
      {"mlx-community/Mistral-7B-Instruct-v0.3-4bit", "Describe the Swift language in one sentence.", nullptr,
       std::nullopt},
      {"mlx-community/Mistral-Nemo-Instruct-2407-4bit", "Explain quaternions.", nullptr, std::nullopt},
      {"mlx-community/OpenELM-270M-Instruct", "Once upon a time there was", nullptr, std::nullopt},
      {"mlx-community/Phi-3.5-MoE-instruct-4bit", gravity, end, std::nullopt},
      {"mlx-community/Phi-3.5-mini-instruct-4bit", gravity, end, std::nullopt},
      {"mlx-community/phi-2-hf-4bit-mlx", sky, nullptr, std::nullopt},
      {"mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", imEnd, std::nullopt},
      {"mlx-community/Qwen2.5-7B-Instruct-4bit", sky, imEnd, std::nullopt},
      {"mlx-community/Qwen2.5-1.5B-Instruct-4bit", sky, imEnd, std::nullopt},
      {"mlx-community/Qwen3-0.6B-4bit", sky, imEnd, std::nullopt},
      {"mlx-community/Qwen3-1.7B-4bit", sky, imEnd, std::nullopt},
      {"mlx-community/Qwen3-4B-4bit", sky, imEnd, std::nullopt},
      {"mlx-community/Qwen3-8B-4bit", sky, imEnd, std::nullopt},
      {"jinaai/jina-reranker-v3-mlx", "", nullptr, std::nullopt},
      {"mlx-community/Qwen3-30B-A3B-4bit", sky, imEnd, std::nullopt},
      {"mlx-community/Qwen3.5-2B-4bit", sky, imEnd, std::nullopt},
      {"mlx-community/Qwen3.6-27B-4bit", sky, imEnd, std::nullopt},
      {"mlx-community/SmolLM-135M-Instruct-4bit", spain, nullptr, std::nullopt},
      {"mlx-community/DeepSeek-R1-4bit", spain, nullptr, std::nullopt},
      {"mlx-community/MiMo-7B-SFT-4bit", sky, nullptr, std::nullopt},
      {"mlx-community/GLM-4-9B-0414-4bit", sky, nullptr, ToolCallFormat::glm4},
      {"mlx-community/AceReason-Nemotron-7B-4bit", "", nullptr, std::nullopt},
      {"mlx-community/bitnet-b1.58-2B-4T-4bit", sky, nullptr, std::nullopt},
      {"mlx-community/SmolLM3-3B-4bit", sky, nullptr, std::nullopt},
      {"mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", sky, nullptr, std::nullopt},
      {"mlx-community/LFM2-1.2B-4bit", sky, nullptr, ToolCallFormat::lfm2},
      {"mlx-community/Baichuan-M1-14B-Instruct-4bit-ft", sky, nullptr, std::nullopt},
      {"mlx-community/exaone-4.0-1.2b-4bit", sky, nullptr, std::nullopt},
      {"mlx-community/lille-130m-instruct-bf16", sky, nullptr, std::nullopt},
      {"mlx-community/OLMoE-1B-7B-0125-Instruct-4bit", sky, nullptr, std::nullopt},
      {"mlx-community/OLMo-2-1124-7B-Instruct-4bit", sky, nullptr, std::nullopt},
      {"mlx-community/Ling-mini-2.0-2bit-DWQ", sky, nullptr, std::nullopt},
      {"mlx-community/LFM2-8B-A1B-3bit-MLX", "", nullptr, ToolCallFormat::lfm2},
      {"tolquin/nanochat-d20-mlx", "", nullptr, std::nullopt},
      {"mlx-community/gpt-oss-20b-MXFP4-Q8", sky, nullptr, std::nullopt},
      {"mlx-community/AI21-Jamba-Reasoning-3B-4bit", "", nullptr, std::nullopt},
      {"mlx-community/Nemotron-Labs-Diffusion-3B-4bit", "Explain quaternions.", nullptr, std::nullopt},
  };
  return models;
}

}  // namespace

// Returns by value, so a caller may alter its list without touching the static one that later
// calls copy from.
std::vector<ModelConfiguration> LLMRegistry::all() {
  // The constants are made once; every call hands out copies.
  static const std::vector<ModelConfiguration> configurations = [] {
    // The lambda runs only while the static is being initialised. Should it throw, the static
    // stays unset and the next call builds the list again.
    std::vector<ModelConfiguration> made;
    for (const auto& known : knownModels()) {
      std::set<std::string> extra;
      // The null test is required, as a std::string must not be built from a null pointer. The
      // phi-2 row ends up with an empty set, the Qwen3-4B row with a set holding just
      // "<|im_end|>".
      if (known.extraEOSToken) extra.insert(known.extraEOSToken);
      // The translation models' templates read the language codes from the
      // user's content part.
      std::shared_ptr<const LMCommon::MessageGenerator> generator;
      // The prefix matches the six translategemma rows (4b, 12b and 27b, each in 4 and 8 bit) and
      // not the gemma-3 rows. For the others the pointer stays null. A translation model under
      // another organisation's name would not match and would need its own test here.
      if (std::string_view(known.id).starts_with("mlx-community/translategemma-"))
        generator = std::make_shared<TranslateGemma3MessageGenerator>();
      // The arguments go by position, so their order has to follow the constructor. "main", the
      // three std::nullopt values and the empty token id set are the same for every row; only the
      // id, prompt, extra token, tool-call format and generator vary. The GLM-4 row, for example,
      // passes an empty extra set, ToolCallFormat::glm4 and a null generator.
      made.emplace_back(std::string(known.id), "main", std::nullopt, known.defaultPrompt, extra, std::nullopt,
                        std::set<LMCommon::TokenID>{}, known.toolCallFormat, std::nullopt, generator);
    }
    return made;
  }();
  return configurations;
}

// The registry is allocated and never deleted, so the reference stays valid even for code that
// runs while other static objects are being destroyed at exit. Each caller gets the same object,
// and the language makes the first initialisation safe across threads.
LLMRegistry& LLMRegistry::shared() {
  static LLMRegistry* registry = new LLMRegistry(all());
  return *registry;
}

}  // namespace LMText
