// A model's conventions with both folders fixed on disk and the stop strings
// settled: what the model factories build before loading weights.
#pragma once

#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/loading/WeightFileSelection.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace LMCommon {

class MessageGenerator;

struct ResolvedModelConfiguration {
  std::filesystem::path modelDirectory;
  std::filesystem::path tokenizerDirectory;
  std::string name;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::set<std::string> stopStrings;
  std::set<TokenID> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  std::shared_ptr<const MessageGenerator> messageGenerator;
  WeightFileSelection weightFileSelection = WeightFileSelection::automatic;

  // Every field in order; absent stop strings become a copy of extraEOSTokens.
  ResolvedModelConfiguration(std::filesystem::path modelDirectory, std::filesystem::path tokenizerDirectory,
                             std::string name, std::string defaultPrompt, std::set<std::string> extraEOSTokens,
                             std::optional<std::set<std::string>> stopStrings, std::set<TokenID> eosTokenIds,
                             std::optional<ToolCallFormat> toolCallFormat,
                             std::optional<ReasoningConfig> reasoningConfig,
                             std::shared_ptr<const MessageGenerator> messageGenerator,
                             WeightFileSelection weightFileSelection);

  // Both folders the given one, named after it, everything else empty.
  explicit ResolvedModelConfiguration(const std::filesystem::path& directory);

  // The parent folder's name, "/" and the folder's own name
  // (".../models/Example" gives "models/Example").
  static std::string nameOfDirectory(const std::filesystem::path& directory);
};

}  // namespace LMCommon
