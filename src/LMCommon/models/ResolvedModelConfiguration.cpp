/*
 * Builds the settled configuration record, either from every field or from one folder. The folder
 * constructor delegates to the full one, which is where absent stop strings are filled in, so both
 * follow the same rule.
 */
#include <LMCommon/models/ResolvedModelConfiguration.hpp>

namespace LMCommon {

// Members are initialised in declaration order, so extraEOSTokens is already set when stopStrings
// needs it. The fallback reads this->extraEOSTokens because the parameter of that name has been
// moved from by then. A set that is given but empty stays empty.
ResolvedModelConfiguration::ResolvedModelConfiguration(
    std::filesystem::path modelDirectory, std::filesystem::path tokenizerDirectory, std::string name,
    std::string defaultPrompt, std::set<std::string> extraEOSTokens, std::optional<std::set<std::string>> stopStrings,
    std::set<TokenID> eosTokenIds, std::optional<ToolCallFormat> toolCallFormat,
    std::optional<ReasoningConfig> reasoningConfig, std::shared_ptr<const MessageGenerator> messageGenerator,
    WeightFileSelection weightFileSelection)
    : modelDirectory(std::move(modelDirectory)),
      tokenizerDirectory(std::move(tokenizerDirectory)),
      name(std::move(name)),
      defaultPrompt(std::move(defaultPrompt)),
      extraEOSTokens(std::move(extraEOSTokens)),
      stopStrings(stopStrings ? std::move(*stopStrings) : this->extraEOSTokens),
      eosTokenIds(std::move(eosTokenIds)),
      toolCallFormat(toolCallFormat),
      reasoningConfig(std::move(reasoningConfig)),
      messageGenerator(std::move(messageGenerator)),
      weightFileSelection(weightFileSelection) {}

ResolvedModelConfiguration::ResolvedModelConfiguration(const std::filesystem::path& directory)
    : ResolvedModelConfiguration(directory, directory, nameOfDirectory(directory), "", {}, std::nullopt, {},
                                 std::nullopt, std::nullopt, nullptr, WeightFileSelection::automatic) {}

std::string ResolvedModelConfiguration::nameOfDirectory(const std::filesystem::path& directory) {
  // A trailing separator names the same folder.
  auto folder = directory.has_filename() ? directory : directory.parent_path();
  // For "/models/Example/" the folder becomes "/models/Example" and the result "models/Example"; a
  // bare "Example" has no parent and gives "/Example".
  return folder.parent_path().filename().string() + "/" + folder.filename().string();
}

}  // namespace LMCommon
