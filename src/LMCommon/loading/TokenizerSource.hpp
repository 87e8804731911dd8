// Where a model's tokenizer comes from: a hub repository (with an optional
// revision) or a folder on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace LMCommon {

struct TokenizerSource {
  struct ID {
    std::string id;
    std::optional<std::string> revision;
    friend bool operator==(const ID&, const ID&) = default;
  };
  struct Directory {
    std::filesystem::path url;
    friend bool operator==(const Directory&, const Directory&) = default;
  };

  std::variant<ID, Directory> value;

  static TokenizerSource id(std::string id, std::optional<std::string> revision = std::nullopt) {
    return {ID{std::move(id), std::move(revision)}};
  }
  static TokenizerSource directory(std::filesystem::path url) { return {Directory{std::move(url)}}; }

  friend bool operator==(const TokenizerSource&, const TokenizerSource&) = default;
};

}  // namespace LMCommon
