// The optional generation_config.json of a model folder: end-of-sequence ids
// that replace those of config.json, and extra stop strings.
#pragma once

#include <LMCommon/json/IntOrIntArray.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/ResolvedModelConfiguration.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace LMCommon {

struct GenerationConfigFile {
  std::optional<IntOrIntArray> eosTokenIds;
  // From "stop_strings" and "stop", each a list of strings or one string.
  std::set<std::string> stopStrings;

  GenerationConfigFile() = default;
  GenerationConfigFile(std::optional<IntOrIntArray> eosTokenIds, std::set<std::string> stopStrings)
      : eosTokenIds(std::move(eosTokenIds)), stopStrings(std::move(stopStrings)) {}

  // Only a bad "eos_token_id" fails (DecodingError); stop-string values of
  // the wrong shape are skipped.
  static GenerationConfigFile decode(const PlainValue& json);
  // "stop_strings" is written sorted, and left out when empty.
  PlainValue encode() const;

  // Reads `folder`/generation_config.json (JSON5 syntax allowed); none when
  // the file is missing, unreadable or does not decode.
  static std::optional<GenerationConfigFile> load(const std::filesystem::path& folder);

  // Its end-of-sequence ids, when present, replace the configuration's; its
  // stop strings are added.
  void apply(ResolvedModelConfiguration& configuration) const;

  friend bool operator==(const GenerationConfigFile&, const GenerationConfigFile&) = default;
};

}  // namespace LMCommon
