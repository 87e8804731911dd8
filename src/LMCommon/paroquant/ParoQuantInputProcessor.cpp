/*
 * Turns a user's messages into token ids for a text-only model, preferring the chat template and
 * falling back to plain encoding.
 */
#include <LMCommon/paroquant/ParoQuantInputProcessor.hpp>

#include <LMCommon/input/JoinedMessageContents.hpp>

#include <arrays/Arrays.hpp>

namespace LMCommon {

// A null generator is replaced by the default one, so prepare can dereference the member without a
// test.
ParoQuantInputProcessor::ParoQuantInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                                                 ModelConfiguration configuration,
                                                 std::shared_ptr<const MessageGenerator> messageGenerator)
    : tokenizer_(std::move(tokenizer)),
      configuration_(std::move(configuration)),
      messageGenerator_(messageGenerator ? std::move(messageGenerator) : std::make_shared<DefaultMessageGenerator>()) {}

LMInput ParoQuantInputProcessor::prepare(const UserInput& input) {
  const std::vector<PlainValue> generated = messageGenerator_->generate(input);
  PlainValue messages = PlainValue::array();
  for (const auto& message : generated) messages.push_back(message);
  // Stays unset when the input has no tool list; a present but empty list is passed on as an empty
  // array.
  std::optional<PlainValue> tools;
  if (input.tools) {
    tools = PlainValue::array();
    for (const auto& tool : *input.tools) tools->push_back(tool);
  }

  std::vector<TokenID> ids;
  try {
    ids = tokenizer_->applyChatTemplate(messages, tools, input.additionalContext);
  } catch (const std::exception&) {
    // Any standard exception from the template leads here, and the fallback text carries neither
    // the tools nor the additional context.
    ids = tokenizer_->encode(joinedMessageContents(generated));
  }
  return LMInput(arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end())));
}

}  // namespace LMCommon
