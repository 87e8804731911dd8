// A chat or completion request made ready to generate: the prompt's tokens,
// the reply's budget, the sampling settings and stop strings, the tool
// definitions and template context, how reasoning and the disk prompt cache
// treat it, and the JSON grammar when the request asks for one.
#pragma once

#include <MLXHelperCore/ChatCompletionRequest.hpp>
#include <MLXHelperCore/GenerationBackend.hpp>
#include <MLXHelperCore/SamplingOptions.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace MLXGuidedGeneration {
class GrammarConstraint;
}

namespace MLXHelperEngine {

class JSONGrammar;

struct MLXPrepared : MLXHelperCore::PreparedRequest {
  std::vector<std::int64_t> promptTokens;
  // The request's messages when any of them carries a picture.
  std::optional<std::vector<MLXHelperCore::RequestMessage>> imageMessages;
  // The model's grammar and this request's matcher, only for JSON output.
  std::shared_ptr<const JSONGrammar> grammar;
  std::shared_ptr<MLXGuidedGeneration::GrammarConstraint> constraint;
  std::int64_t maxTokens = 0;
  float temperature = 0.8f;
  float topP = 0.95f;
  MLXHelperCore::SamplingOptions sampling;
  std::vector<std::string> stops;
  std::optional<std::vector<LMCommon::ToolDeclaration>> tools;
  std::optional<LMCommon::PlainValue> templateContext;
  bool primedInsideReasoning = false;
  bool splitsReasoning = false;
  // How many leading prompt tokens the disk prompt cache may store.
  std::optional<std::int64_t> sharedPrefixLength;
  bool reportsProgress = false;
};

}  // namespace MLXHelperEngine
