// The runtime's own tokenizer abstraction: the operations that generation,
// input processors and output decoders call. The model backend supplies the
// one implementation over the tokenizer library, and a loader for it.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <conc/Task.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

using TokenID = std::int64_t;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  virtual std::vector<TokenID> encode(const std::string& text, bool addSpecialTokens) const = 0;
  virtual std::string decode(const std::vector<TokenID>& tokenIds, bool skipSpecialTokens) const = 0;
  virtual std::optional<TokenID> convertTokenToId(const std::string& token) const = 0;
  virtual std::optional<std::string> convertIdToToken(TokenID id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  // Renders the chat template. `messages` and `tools` are lists of maps,
  // `additionalContext` a map. Throws TokenizerError when there is no template.
  virtual std::vector<TokenID> applyChatTemplate(const PlainValue& messages, const std::optional<PlainValue>& tools,
                                                 const std::optional<PlainValue>& additionalContext) const = 0;

  // Absent when the token is absent or not in the vocabulary.
  std::optional<TokenID> eosTokenId() const;
  std::optional<TokenID> unknownTokenId() const;
  // Special tokens added.
  std::vector<TokenID> encode(const std::string& text) const { return encode(text, true); }
  // Special tokens kept.
  std::string decode(const std::vector<TokenID>& tokenIds) const { return decode(tokenIds, false); }
  std::vector<TokenID> applyChatTemplate(const PlainValue& messages) const {
    return applyChatTemplate(messages, std::nullopt, std::nullopt);
  }
  std::vector<TokenID> applyChatTemplate(const PlainValue& messages, const std::optional<PlainValue>& tools) const {
    return applyChatTemplate(messages, tools, std::nullopt);
  }

  // The special tokens this tokenizer reads in the prompt text of an image
  // label ("[label]"), each named once in first-appearance order by its token
  // text or as "token <id>"; absent when the label holds none.
  std::optional<std::vector<std::string>> specialTokenNames(std::string_view imageLabel) const;
};

// Loads the tokenizer of a model folder (the folder is taken by value: the
// task may run after the caller's argument is gone).
class TokenizerLoader {
 public:
  virtual ~TokenizerLoader() = default;
  virtual conc::Task<std::shared_ptr<Tokenizer>> load(std::filesystem::path directory) const = 0;
};

// Turns a growing list of generated token ids into text pieces: append each
// token, then ask next() for the text added since the last report (empty when
// nothing was added, absent while a character is still incomplete).
class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  virtual void append(TokenID token) = 0;
  virtual std::optional<std::string> next() = 0;
};

class TokenizerError : public std::runtime_error {
 public:
  enum class Kind { missingChatTemplate };

  static TokenizerError missingChatTemplate() { return TokenizerError(Kind::missingChatTemplate); }

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }
  friend bool operator==(const TokenizerError& a, const TokenizerError& b) { return a.kind_ == b.kind_; }

 private:
  explicit TokenizerError(Kind kind)
      : std::runtime_error("This tokenizer does not have a chat template."), kind_(kind) {}
  Kind kind_;
};

}  // namespace LMCommon
