// A model's identity (a hub repository with a revision, or a local folder)
// and the conventions the runtime needs beside its weights: tokenizer source,
// sample prompt, end-of-sequence tokens and ids, stop strings, tool-call
// format, reasoning delimiters, weight-file selection and message generator.
#pragma once

#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/models/ResolvedModelConfiguration.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/loading/TokenizerSource.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/loading/WeightFileSelection.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

namespace LMCommon {

class MessageGenerator;

struct ModelConfiguration {
  struct Identifier {
    struct ID {
      std::string id;
      std::string revision;
      friend bool operator==(const ID&, const ID&) = default;
    };
    struct Directory {
      std::filesystem::path url;
      friend bool operator==(const Directory&, const Directory&) = default;
    };
    std::variant<ID, Directory> value;

    static Identifier id(std::string id, std::string revision = "main") {
      return {ID{std::move(id), std::move(revision)}};
    }
    static Identifier directory(std::filesystem::path url) { return {Directory{std::move(url)}}; }

    friend bool operator==(const Identifier&, const Identifier&) = default;
  };

  // Thrown when a folder is asked of a configuration that still names a
  // repository.
  class DirectoryError : public std::runtime_error {
   public:
    enum class Kind { unresolvedModelDirectory, unresolvedTokenizerDirectory };
    static DirectoryError unresolvedModelDirectory(const std::string& id);
    static DirectoryError unresolvedTokenizerDirectory(const std::string& id);
    Kind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }
    friend bool operator==(const DirectoryError& a, const DirectoryError& b) {
      return a.kind_ == b.kind_ && a.identifier_ == b.identifier_;
    }

   private:
    DirectoryError(Kind kind, std::string identifier, const std::string& description)
        : std::runtime_error(description), kind_(kind), identifier_(std::move(identifier)) {}
    Kind kind_;
    std::string identifier_;
  };

  Identifier id;
  std::optional<TokenizerSource> tokenizerSource;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  // When absent, extraEOSTokens serve as the stop strings.
  std::optional<std::set<std::string>> stopStrings;
  std::set<TokenID> eosTokenIds;
  // Absent means the generation engine uses the json format.
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  WeightFileSelection weightFileSelection = WeightFileSelection::automatic;
  std::shared_ptr<const MessageGenerator> messageGenerator;

  // A hub repository at a revision.
  explicit ModelConfiguration(std::string id, std::string revision = "main",
                              std::optional<TokenizerSource> tokenizerSource = std::nullopt,
                              std::string defaultPrompt = "", std::set<std::string> extraEOSTokens = {},
                              std::optional<std::set<std::string>> stopStrings = std::nullopt,
                              std::set<TokenID> eosTokenIds = {},
                              std::optional<ToolCallFormat> toolCallFormat = std::nullopt,
                              std::optional<ReasoningConfig> reasoningConfig = std::nullopt,
                              std::shared_ptr<const MessageGenerator> messageGenerator = nullptr);

  // A bare literal names a repository, not a folder.
  explicit ModelConfiguration(const char* id) : ModelConfiguration(std::string(id)) {}

  // A local folder.
  explicit ModelConfiguration(std::filesystem::path directory,
                              std::optional<TokenizerSource> tokenizerSource = std::nullopt,
                              std::string defaultPrompt = "", std::set<std::string> extraEOSTokens = {},
                              std::optional<std::set<std::string>> stopStrings = std::nullopt,
                              std::set<TokenID> eosTokenIds = {},
                              std::optional<ToolCallFormat> toolCallFormat = std::nullopt,
                              std::optional<ReasoningConfig> reasoningConfig = std::nullopt,
                              std::shared_ptr<const MessageGenerator> messageGenerator = nullptr);

  // The repository identifier, or "parent/folder" for a folder.
  std::string name() const;
  // Throw DirectoryError instead of downloading.
  std::filesystem::path modelDirectory() const;
  std::filesystem::path tokenizerDirectory() const;
  std::set<std::string> effectiveStopStrings() const { return stopStrings ? *stopStrings : extraEOSTokens; }

  ResolvedModelConfiguration resolved(std::filesystem::path modelDirectory,
                                      std::filesystem::path tokenizerDirectory) const;

  // Message generators compare by their concrete type only.
  friend bool operator==(const ModelConfiguration& a, const ModelConfiguration& b);
};

}  // namespace LMCommon
