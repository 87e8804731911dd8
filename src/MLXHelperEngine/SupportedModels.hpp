// What this helper build can do, as its version record reports it: the
// helper's and the runtime's versions, the capability words, and the model
// types that a linked framework can load out of the candidate lists below.
#pragma once

#include <MLXHelperEngine/ModelFamilies.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace MLXHelperEngine::SupportedModels {

inline constexpr std::string_view helperVersion = "3.32.3+9";
inline constexpr std::string_view runtimeVersion = "3.32.3";

inline constexpr std::array<std::string_view, 10> capabilities = {
    "tools",    "vision",     "json_schema", "completions",    "tokenize", "prompt_cache_dir",
    "sampling", "embeddings", "draft_model", "prompt_progress"};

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

inline constexpr std::array<std::string_view, 20> visionModelTypes = {
    "paligemma", "qwen2_vl", "qwen2_5_vl", "qwen3_vl",       "qwen3_vl_moe", "qwen3_5",     "qwen3_5_moe",
    "idefics3",  "gemma3",   "gemma4",     "gemma4_unified", "smolvlm",      "fastvlm",     "llava_qwen2",
    "pixtral",   "mistral3", "lfm2_vl",    "lfm2-vl",        "glm_ocr",      "muse_glimmer"};

inline constexpr std::array<std::string_view, 5> embeddingModelTypes = {"bert", "roberta", "xlm-roberta", "distilbert",
                                                                        "nomic_bert"};

// The candidates that the matching framework has a creator for, asked one
// registry question after another (text, vision, embedding), sorted and
// without duplicates. Never fails.
conc::Task<std::vector<std::string>> modelTypes(ModelFamilies families);

}  // namespace MLXHelperEngine::SupportedModels
