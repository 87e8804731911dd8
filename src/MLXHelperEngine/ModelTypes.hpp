// The model types this helper loads, by the framework that loads them: the
// candidates its version record reports from, and the one list the
// application's catalogue reads for its built-in table of what the helper
// supports. Only constants, so either side may include it.
#pragma once

#include <array>
#include <string_view>

namespace MLXHelperEngine::SupportedModels {

// Each name is a "model_type" value, and its spelling counts: "lille-130m" has a hyphen where most
// others use underscores. The size is part of the type, so a 63rd name does not compile until 62
// is raised. Removing a name without lowering the count does compile, and leaves an empty name at
// the end for every reader of the list. Variants need entries of their own: "gemma3" does not
// cover "gemma3_text" or "gemma3n".
inline constexpr std::array<std::string_view, 62> textModelTypes = {"mistral",
                                                                    "mixtral",
                                                                    "llama",
                                                                    "phi",
                                                                    "phi3",
                                                                    "phimoe",
                                                                    "gemma",
                                                                    "gemma2",
                                                                    "gemma3",
                                                                    "gemma3_text",
                                                                    "gemma3n",
                                                                    "gemma4",
                                                                    "gemma4_unified",
                                                                    "gemma4_text",
                                                                    "qwen2",
                                                                    "qwen3",
                                                                    "qwen3_moe",
                                                                    "qwen3_next",
                                                                    "qwen3_5",
                                                                    "qwen3_5_moe",
                                                                    "qwen3_5_text",
                                                                    "nanbeige",
                                                                    "minicpm",
                                                                    "starcoder2",
                                                                    "cohere",
                                                                    "openelm",
                                                                    "internlm2",
                                                                    "deepseek_v2",
                                                                    "deepseek_v3",
                                                                    "granite",
                                                                    "helium",
                                                                    "granitemoehybrid",
                                                                    "mimo",
                                                                    "mimo_v2_flash",
                                                                    "minimax",
                                                                    "glm4",
                                                                    "glm4_moe",
                                                                    "glm4_moe_lite",
                                                                    "acereason",
                                                                    "falcon_h1",
                                                                    "bitnet",
                                                                    "smollm3",
                                                                    "ernie4_5",
                                                                    "lfm2",
                                                                    "baichuan_m1",
                                                                    "exaone4",
                                                                    "gpt_oss",
                                                                    "lille-130m",
                                                                    "olmoe",
                                                                    "olmo2",
                                                                    "olmo3",
                                                                    "bailing_moe",
                                                                    "lfm2_moe",
                                                                    "nanochat",
                                                                    "nemotron_h",
                                                                    "afmoe",
                                                                    "jamba",
                                                                    "mamba2",
                                                                    "mistral3",
                                                                    "apertus",
                                                                    "hunyuan_v1_dense",
                                                                    "nemotron_labs_diffusion"};

// Six of these names are in textModelTypes as well: "qwen3_5", "qwen3_5_moe", "gemma3", "gemma4",
// "gemma4_unified" and "mistral3". A name found here therefore does not prove that a given folder
// reads images; isVisionModelFolder asks the vision registry and also looks for a processor file.
// Code that merges the lists has to expect these duplicates. "lfm2_vl" and "lfm2-vl" are separate
// entries because the two spellings are different strings, so a change to one usually concerns the
// other.
inline constexpr std::array<std::string_view, 20> visionModelTypes = {
    "paligemma", "qwen2_vl", "qwen2_5_vl", "qwen3_vl",       "qwen3_vl_moe", "qwen3_5",     "qwen3_5_moe",
    "idefics3",  "gemma3",   "gemma4",     "gemma4_unified", "smolvlm",      "fastvlm",     "llava_qwen2",
    "pixtral",   "mistral3", "lfm2_vl",    "lfm2-vl",        "glm_ocr",      "muse_glimmer"};

// No name here appears in the text or vision list, so a match points to an embedding model without
// a look at other files. The spellings are mixed, "xlm-roberta" with a hyphen and "nomic_bert"
// with an underscore, and must stay as they are to match a config's "model_type". As with the
// other lists, the elements are views of string literals, which live as long as the program, so
// readers may keep them without copying.
inline constexpr std::array<std::string_view, 5> embeddingModelTypes = {"bert", "roberta", "xlm-roberta", "distilbert",
                                                                        "nomic_bert"};

}  // namespace MLXHelperEngine::SupportedModels
