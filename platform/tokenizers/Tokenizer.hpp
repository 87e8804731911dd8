// A tokenizer read from a model folder's tokenizer.json and tokenizer_config.json:
// encoding and decoding, token lookups, special tokens and chat templates.
// Copies are cheap and share the same immutable tokenizer.
#pragma once

#include <tokenizers/AddedVocabulary.hpp>
#include <tokenizers/TokenizerError.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

struct LoadOptions {
  // Refuse files with normalizers, pre-tokenizers, post-processors or
  // decoders this library does not know, instead of leaving them out.
  bool strict = true;
};

class Tokenizer {
 public:
  // Renders a chat template source with a context (messages, tools, ...).
  using ChatTemplateRenderer =
      std::function<std::string(const std::string& source, const nlohmann::ordered_json& context)>;

  // Reads tokenizer.json (required), tokenizer_config.json and a separate
  // chat_template.jinja or chat_template.json when present.
  static Tokenizer fromFolder(const std::filesystem::path& folder, LoadOptions options = {});
  static Tokenizer fromJson(const nlohmann::json& tokenizer, const nlohmann::json& config = nlohmann::json::object(),
                            LoadOptions options = {});

  std::vector<int> encode(std::string_view text, bool addSpecialTokens = true) const;
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens = false) const;

  std::optional<int> tokenToId(const std::string& token) const;
  std::optional<std::string> idToToken(int id) const;
  std::size_t vocabSize() const;
  bool isSpecial(int id) const;
  const AddedVocabulary& addedVocabulary() const;

  std::optional<std::string> bosToken() const;
  std::optional<std::string> eosToken() const;
  std::optional<std::string> unknownToken() const;
  std::optional<std::string> padToken() const;

  bool hasChatTemplate() const;
  std::vector<std::string> chatTemplateNames() const;
  // The template to use: the named one, else "tool_use" when tools are given
  // and it exists, else "default", else the only one. Throws
  // MissingChatTemplate when there is none, TemplateNotFound for a bad name.
  const std::string& chatTemplate(const std::optional<std::string>& name = std::nullopt, bool withTools = false) const;

  // Renders the chat template with messages, tools, add_generation_prompt and
  // the special token texts, the additional context on top, and encodes the
  // result without adding special tokens (the template writes them).
  std::vector<int> applyChatTemplate(const nlohmann::ordered_json& messages,
                                     const std::optional<nlohmann::ordered_json>& tools,
                                     const std::optional<nlohmann::ordered_json>& additionalContext,
                                     const ChatTemplateRenderer& render, bool addGenerationPrompt = true) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tokenizers
