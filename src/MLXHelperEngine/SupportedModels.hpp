// What this helper build can do, as its version record reports it: the
// helper's and the runtime's versions, the capability words, and the model
// types that a linked framework can load out of the candidate lists in
// ModelTypes.hpp.
#pragma once

#include <MLXHelperEngine/ModelFamilies.hpp>
#include <MLXHelperEngine/ModelTypes.hpp>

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

// The candidates that the matching framework has a creator for, asked one
// registry question after another (text, vision, embedding), sorted and
// without duplicates. Never fails.
conc::Task<std::vector<std::string>> modelTypes(ModelFamilies families);

}  // namespace MLXHelperEngine::SupportedModels
