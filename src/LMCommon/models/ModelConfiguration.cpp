/*
 * Builds model configurations and turns them into resolved ones. The identifier is either a
 * repository or a folder, and the path accessors answer only for a folder, throwing otherwise.
 * Nothing here touches the disk or the network: the caller obtains the folders and passes them to
 * resolved(), which combines them with the conventions stored here.
 */
#include <LMCommon/models/ModelConfiguration.hpp>

#include <LMCommon/input/MessageGenerator.hpp>

#include <typeinfo>

namespace LMCommon {

// The identifier is kept beside the message because errors compare by kind and identifier, not by
// text.
ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedModelDirectory(const std::string& id) {
  return {Kind::unresolvedModelDirectory, id,
          "Model configuration '" + id + "' has not been resolved to a local directory."};
}

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedTokenizerDirectory(
    const std::string& id) {
  return {Kind::unresolvedTokenizerDirectory, id,
          "Tokenizer source '" + id + "' has not been resolved to a local directory."};
}

// The weight-file selection is not a parameter of either constructor; it stays automatic until set
// on the finished object. Inside the initialisers a bare name such as id means the parameter, not
// the member.
ModelConfiguration::ModelConfiguration(std::string id, std::string revision,
                                       std::optional<TokenizerSource> tokenizerSource, std::string defaultPrompt,
                                       std::set<std::string> extraEOSTokens,
                                       std::optional<std::set<std::string>> stopStrings, std::set<TokenID> eosTokenIds,
                                       std::optional<ToolCallFormat> toolCallFormat,
                                       std::optional<ReasoningConfig> reasoningConfig,
                                       std::shared_ptr<const MessageGenerator> messageGenerator)
    : id(Identifier::id(std::move(id), std::move(revision))),
      tokenizerSource(std::move(tokenizerSource)),
      defaultPrompt(std::move(defaultPrompt)),
      extraEOSTokens(std::move(extraEOSTokens)),
      stopStrings(std::move(stopStrings)),
      eosTokenIds(std::move(eosTokenIds)),
      toolCallFormat(toolCallFormat),
      reasoningConfig(std::move(reasoningConfig)),
      messageGenerator(std::move(messageGenerator)) {}

// The folder is stored as given, with no check that it exists.
ModelConfiguration::ModelConfiguration(std::filesystem::path directory, std::optional<TokenizerSource> tokenizerSource,
                                       std::string defaultPrompt, std::set<std::string> extraEOSTokens,
                                       std::optional<std::set<std::string>> stopStrings, std::set<TokenID> eosTokenIds,
                                       std::optional<ToolCallFormat> toolCallFormat,
                                       std::optional<ReasoningConfig> reasoningConfig,
                                       std::shared_ptr<const MessageGenerator> messageGenerator)
    : id(Identifier::directory(std::move(directory))),
      tokenizerSource(std::move(tokenizerSource)),
      defaultPrompt(std::move(defaultPrompt)),
      extraEOSTokens(std::move(extraEOSTokens)),
      stopStrings(std::move(stopStrings)),
      eosTokenIds(std::move(eosTokenIds)),
      toolCallFormat(toolCallFormat),
      reasoningConfig(std::move(reasoningConfig)),
      messageGenerator(std::move(messageGenerator)) {}

std::string ModelConfiguration::name() const {
  // The revision is left out, so two revisions of one repository share a name, and with it
  // whatever is looked up by name.
  if (const auto* repo = std::get_if<Identifier::ID>(&id.value)) return repo->id;
  return ResolvedModelConfiguration::nameOfDirectory(std::get<Identifier::Directory>(id.value).url);
}

std::filesystem::path ModelConfiguration::modelDirectory() const {
  if (const auto* folder = std::get_if<Identifier::Directory>(&id.value)) return folder->url;
  // The variant has just two alternatives, so once the folder is ruled out this get cannot fail.
  throw DirectoryError::unresolvedModelDirectory(std::get<Identifier::ID>(id.value).id);
}

std::filesystem::path ModelConfiguration::tokenizerDirectory() const {
  // Without a tokenizer source the tokenizer lives in the model folder. If the model is still a
  // repository, the error thrown is then the one for the model directory, not the tokenizer. A
  // tokenizer folder of its own is returned even while the model is unresolved.
  if (!tokenizerSource) return modelDirectory();
  if (const auto* folder = std::get_if<TokenizerSource::Directory>(&tokenizerSource->value)) return folder->url;
  throw DirectoryError::unresolvedTokenizerDirectory(std::get<TokenizerSource::ID>(tokenizerSource->value).id);
}

ResolvedModelConfiguration ModelConfiguration::resolved(std::filesystem::path modelDirectory,
                                                        std::filesystem::path tokenizerDirectory) const {
  // The name comes from this configuration's identity, not from the folder passed in, so a
  // downloaded repository keeps its repository id. The choice of stop strings is settled here:
  // with stopStrings absent and extraEOSTokens {"<end>"} the result gets {"<end>"}, whereas a
  // present but empty set gives none.
  return ResolvedModelConfiguration(std::move(modelDirectory), std::move(tokenizerDirectory), name(), defaultPrompt,
                                    extraEOSTokens, effectiveStopStrings(), eosTokenIds, toolCallFormat,
                                    reasoningConfig, messageGenerator, weightFileSelection);
}

bool operator==(const ModelConfiguration& a, const ModelConfiguration& b) {
  // Two absent generators match, one absent does not. Dereferencing inside typeid asks for the
  // type of the object rather than of the pointer.
  bool sameGenerator =
      (!a.messageGenerator && !b.messageGenerator) ||
      (a.messageGenerator && b.messageGenerator && typeid(*a.messageGenerator) == typeid(*b.messageGenerator));
  // The fields are compared as stored, before any fallback: absent stopStrings differ from an
  // explicit copy of extraEOSTokens, although both resolve to the same stop strings.
  return a.id == b.id && a.tokenizerSource == b.tokenizerSource && a.defaultPrompt == b.defaultPrompt &&
         a.extraEOSTokens == b.extraEOSTokens && a.stopStrings == b.stopStrings && a.eosTokenIds == b.eosTokenIds &&
         a.toolCallFormat == b.toolCallFormat && a.reasoningConfig == b.reasoningConfig &&
         a.weightFileSelection == b.weightFileSelection && sameGenerator;
}

}  // namespace LMCommon
