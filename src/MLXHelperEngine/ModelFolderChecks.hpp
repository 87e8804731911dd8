// The checks made before and around loading a model folder: is it a folder
// with config.json and weights, does it hold a vision-language model, may a
// draft folder serve it, and do the two tokenizers split text alike.
#pragma once

#include <MLXHelperEngine/LoadError.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>

#include <LMCommon/models/ModelContainer.hpp>

#include <conc/Task.hpp>

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace MLXHelperEngine {

// Punctuation, indented code, two spaces before a comment sign, CJK text and
// a chat-template marker: where tokenizers of different families part ways.
inline constexpr std::string_view tokenizerProbeText =
    "Hello, world! def f(x):\n    return x + 1  # \xe4\xbd\xa0\xe5\xa5\xbd <|im_start|>user";

// Throws LoadError when the path is not a folder, has no config.json, or
// holds no file whose name ends in ".safetensors" (case counts).
void validateModelDirectory(const std::filesystem::path& folder);

// Throws LoadError, naming the key and its value, when config.json gives the
// model fewer positions ("max_position_embeddings", at the top level or in
// "text_config") than the shortest context the helper serves, whatever the
// family. A missing or unreadable file is left to the model factory.
void validateContextRoom(const std::filesystem::path& folder);

// The folder's config.json as a JSON object; nothing when the file is missing,
// unreadable or not a JSON object.
std::optional<nlohmann::json> readModelConfig(const std::filesystem::path& folder);

// The "model_type" string of the folder's config.json; nothing when the file
// is missing, unreadable, not a JSON object or has no such string.
std::optional<std::string> readModelType(const std::filesystem::path& folder);

// True when the vision registry knows the folder's model type and the folder
// holds "preprocessor_config.json" or "processor_config.json".
conc::Task<bool> isVisionModelFolder(std::filesystem::path folder, ModelTypeCheck visionTypes);

// Why the draft folder cannot serve the main model, or nothing when it may be
// loaded. Reads no file when the main model reads images.
std::optional<std::string> checkDraftCompatibility(const std::filesystem::path& mainFolder,
                                                   const std::filesystem::path& draftFolder, bool mainReadsImages);

// True when both tokenizers split tokenizerProbeText (special tokens added)
// into the same ids; each encodes inside its own container.
conc::Task<bool> probeDraftTokenizer(std::shared_ptr<LMCommon::ModelContainer> main,
                                     std::shared_ptr<LMCommon::ModelContainer> draft);

}  // namespace MLXHelperEngine
