/*
 * Builds model input from a request by generating messages, rendering them with the chat template
 * and wrapping the resulting token ids in an array. If the tokenizer reports that it has no
 * template, a notice is written and the joined message texts are encoded instead.
 */
#include <LMText/LLMUserInputProcessor.hpp>

#include <LMCommon/input/JoinedMessageContents.hpp>

#include <arrays/Arrays.hpp>

#include <iostream>

namespace LMText {

using LMCommon::PlainValue;

// A null generator is replaced by the default one, so prepare can use messageGenerator_ without a
// check.
LLMUserInputProcessor::LLMUserInputProcessor(std::shared_ptr<const LMCommon::Tokenizer> tokenizer,
                                             LMCommon::ModelConfiguration configuration,
                                             std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator)
    : writeNotice([](const std::string& line) { std::cout << line << '\n'
                                                          << std::flush; }),
      tokenizer_(std::move(tokenizer)),
      configuration_(std::move(configuration)),
      messageGenerator_(messageGenerator ? std::move(messageGenerator)
                                         : std::make_shared<LMCommon::DefaultMessageGenerator>()) {}

namespace {

LMCommon::LMInput tokensInput(const std::vector<LMCommon::TokenID>& ids) {
  std::vector<std::int32_t> values(ids.begin(), ids.end());
  return LMCommon::LMInput(arrays::Array(values));
}

}  // namespace

LMCommon::LMInput LLMUserInputProcessor::prepare(const LMCommon::UserInput& input) {
  const std::vector<PlainValue> generated = messageGenerator_->generate(input);
  PlainValue messages = PlainValue::array();
  for (const auto& message : generated) messages.push_back(message);

  // Stays unset when the request has no tools; an empty tool list still reaches the template as an
  // empty array.
  std::optional<PlainValue> tools;
  if (input.tools) {
    tools = PlainValue::array();
    for (const auto& tool : *input.tools) tools->push_back(tool);
  }

  try {
    return tokensInput(tokenizer_->applyChatTemplate(messages, tools, input.additionalContext));
  } catch (const LMCommon::TokenizerError& error) {
    if (error.kind() != LMCommon::TokenizerError::Kind::missingChatTemplate) throw;
  }

  // Written on each request that falls back, not just the first. The plain text carries neither
  // tools nor the additional context.
  writeNotice(missingTemplateNotice);
  return tokensInput(tokenizer_->encode(LMCommon::joinedMessageContents(generated)));
}

}  // namespace LMText
