// Text completion and tokenize records: the plain-prompt request, its reply
// (whole or streamed through CompletionStreamEncoder), and the tokenize
// request and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MLXHelperCore/DecodingError.hpp"
#include "MLXHelperCore/GenerationEvent.hpp"
#include "MLXHelperCore/SamplingOptions.hpp"
#include "MLXHelperCore/UsageDTO.hpp"

namespace MLXHelperCore {

struct CompletionRequest {
  std::optional<std::string> model;
  std::string prompt;
  std::optional<bool> stream;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<std::int64_t> maxTokens;
  std::optional<std::vector<std::string>> stop;
  SamplingOptions sampling;

  // Throws DecodingError, with the messages of unsupported features.
  static CompletionRequest decode(std::string_view body);
  static CompletionRequest decodeDocument(const Document& document);
};

struct TextCompletion {
  struct Choice {
    std::int64_t index = 0;
    std::string text;
    std::optional<std::string> logprobs;      // written as null when absent
    std::optional<std::string> finishReason;  // written as null when absent
    void encode(JSONWriter& w) const;
  };

  std::string id;
  std::string object = "text_completion";
  std::int64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  std::optional<UsageDTO> usage;
  std::optional<TimingsDTO> timings;

  void encode(JSONWriter& w) const;
};

class CompletionStreamEncoder {
 public:
  CompletionStreamEncoder(std::string id, std::string model, std::int64_t created)
      : id_(std::move(id)), model_(std::move(model)), created_(created) {}

  // "cmpl-" and 24 lower-case hexadecimal digits.
  static std::string makeID();

  std::optional<TextCompletion> chunk(const GenerationEvent& event) const;

  // The whole reply of a finished generation, with a fresh id and the current time.
  static TextCompletion whole(const std::vector<GenerationEvent>& events, const std::string& model);

 private:
  std::string id_;
  std::string model_;
  std::int64_t created_;
};

struct TokenizeRequest {
  std::string content;
  std::optional<bool> addSpecial;

  static TokenizeRequest decode(std::string_view body);
  static TokenizeRequest decodeDocument(const Document& document);
};

struct TokenizeResponse {
  std::vector<std::int64_t> tokens;
  void encode(JSONWriter& w) const;
};

}  // namespace MLXHelperCore
