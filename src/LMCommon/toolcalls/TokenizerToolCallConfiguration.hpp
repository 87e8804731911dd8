// The two facts of a model folder that decide its tool-call syntax: the chat
// template and the tokenizer configuration's "tool_parser_type", read from
// "tokenizer_config.json" and "chat_template.jinja".
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace LMCommon {

struct TokenizerToolCallConfiguration {
  // A "chat_template" entry: one template text, or a list of named ones.
  struct ChatTemplate {
    struct Named {
      std::string name;
      std::string templateText;
      friend bool operator==(const Named&, const Named&) = default;
    };
    std::variant<std::string, std::vector<Named>> value;

    // A string decodes as a single template, anything else as a list of
    // named templates; throws DecodingError when it is neither.
    static ChatTemplate decode(const PlainValue& json);
    // The single template, else the first named "tool_use", else the first
    // named "default".
    std::optional<std::string> resolved() const;
    friend bool operator==(const ChatTemplate&, const ChatTemplate&) = default;
  };

  std::optional<std::string> chatTemplate;
  std::optional<std::string> toolParserType;

  // Never fails: a missing, unreadable or undecodable part counts as absent.
  static TokenizerToolCallConfiguration load(const std::filesystem::path& directory);

  friend bool operator==(const TokenizerToolCallConfiguration&, const TokenizerToolCallConfiguration&) = default;
};

}  // namespace LMCommon
