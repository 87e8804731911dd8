/*
 * Reads a model folder's config.json and file names to decide whether and how the folder can be
 * loaded. Most questions go through one reader that turns a missing or malformed config into
 * "nothing", and each caller then decides what that means: no vision model, no objection to the
 * context, or a refused draft. Only the two validate functions throw LoadError; the draft check
 * returns its reason as text, and the tokenizer probe needs both models already loaded.
 */
#include <MLXHelperEngine/ModelFolderChecks.hpp>

#include <MLXHelperCore/HelperOptions.hpp>

#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

namespace MLXHelperEngine {

namespace fs = std::filesystem;

namespace {

constexpr const char* configFileName = "config.json";

// A whole number: an integer, or a float without a fraction.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// Goes by the names of the folder's direct entries and stops at the first match, such as
// "model-00001-of-00002.safetensors". Subfolders are not searched, and a folder that cannot be
// listed counts as having no weights.
bool hasWeightFile(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return false;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return false;
    if (entries->path().filename().string().ends_with(".safetensors")) return true;
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> readModelConfig(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / configFileName, ec)) return std::nullopt;
  std::ifstream in(folder / configFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto json = jsontext::tryParse(bytes.str());
  // An array or a bare number is valid JSON too, but callers look up keys, so only an object is
  // passed on.
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

// The order decides the message: a wrong path is reported as such and not as a missing
// config.json. The error_code overloads turn a file system failure into "not there", so callers
// see a LoadError and not a filesystem_error.
void validateModelDirectory(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw LoadError("Model directory not found: " + folder.string());
  if (!fs::exists(folder / configFileName, ec)) throw LoadError("Missing config.json in " + folder.string());
  if (!hasWeightFile(folder)) throw LoadError("Missing weights: no .safetensors files in " + folder.string());
}

void validateContextRoom(const fs::path& folder) {
  const auto config = readModelConfig(folder);
  if (!config) return;
  // The prefix makes the message name the place, as in "text_config.max_position_embeddings is
  // 128". A level that is no object, or has no such number, passes; so does a value equal to the
  // minimum.
  auto check = [](const nlohmann::json& level, const std::string& prefix) {
    if (!level.is_object()) return;
    const auto positions = wholeNumber(level, "max_position_embeddings");
    if (positions && *positions < MLXHelperCore::minimumContextLength)
      throw LoadError("Invalid model configuration: " + prefix + "max_position_embeddings is " +
                      std::to_string(*positions) + ", and the helper serves a context of at least " +
                      std::to_string(MLXHelperCore::minimumContextLength) + " tokens");
  };
  // Both levels are checked, because vision-language configs often keep the language model's
  // settings in "text_config". When both are too small, the top level is the one reported.
  check(*config, "");
  if (const auto text = config->find("text_config"); text != config->end()) check(*text, "text_config.");
}

std::optional<std::string> readModelType(const fs::path& folder) {
  auto json = readModelConfig(folder);
  if (!json) return std::nullopt;
  auto it = json->find("model_type");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

conc::Task<bool> isVisionModelFolder(fs::path folder, ModelTypeCheck visionTypes) {
  auto modelType = readModelType(folder);
  if (!modelType) co_return false;
  if (!co_await knows(std::move(visionTypes), *modelType)) co_return false;
  std::error_code ec;
  // The type alone does not settle it, since names such as "gemma3" belong to text and vision
  // models alike. A folder without either processor file is treated as a text model.
  co_return fs::exists(folder / "preprocessor_config.json", ec) || fs::exists(folder / "processor_config.json", ec);
}

std::optional<std::string> checkDraftCompatibility(const fs::path& mainFolder, const fs::path& draftFolder,
                                                   bool mainReadsImages) {
  if (mainReadsImages) return "the main model reads images, and speculative decoding is for text models";
  auto draft = readModelConfig(draftFolder);
  if (!draft) return "no config.json in " + draftFolder.string();
  auto main = readModelConfig(mainFolder);
  // Without the main model's config there is nothing to compare, so the draft is not refused here.
  if (!main) return std::nullopt;
  auto draftVocabulary = wholeNumber(*draft, "vocab_size");
  auto mainVocabulary = wholeNumber(*main, "vocab_size");
  // Refuses only when both sizes are known and differ, such as 32000 against 32064. Equal sizes do
  // not prove equal tokenizers, which is what probeDraftTokenizer tests on the loaded models.
  if (draftVocabulary && mainVocabulary && *draftVocabulary != *mainVocabulary)
    return "its vocabulary (" + std::to_string(*draftVocabulary) + " tokens) differs from the main model's (" +
           std::to_string(*mainVocabulary) + "); use a small model from the same family";
  return std::nullopt;
}

conc::Task<bool> probeDraftTokenizer(std::shared_ptr<LMCommon::ModelContainer> main,
                                     std::shared_ptr<LMCommon::ModelContainer> draft) {
  // Captures nothing, so the same action can run in both containers, one after the other. Only the
  // ids leave a container, and they are compared outside. Order and length count: one extra
  // special token on either side makes the answer false.
  auto encode = [](LMCommon::LanguageModel&, const LMCommon::Tokenizer& tokenizer) {
    return tokenizer.encode(std::string(tokenizerProbeText), true);
  };
  auto mainIds = co_await main->perform(encode);
  auto draftIds = co_await draft->perform(encode);
  co_return mainIds == draftIds;
}

}  // namespace MLXHelperEngine
