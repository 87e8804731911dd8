/*
 * Turns user input into chat messages with a message generator, then leaves the actual preparation
 * to the wrapped processor.
 */
#include <LMCommon/MessageGeneratorUserInputProcessor.hpp>

namespace LMCommon {

MessageGeneratorUserInputProcessor::MessageGeneratorUserInputProcessor(
    std::shared_ptr<UserInputProcessor> processor, std::shared_ptr<const MessageGenerator> messageGenerator,
    std::shared_ptr<const Tokenizer> tokenizer)
    : processor_(std::move(processor)),
      messageGenerator_(std::move(messageGenerator)),
      tokenizer_(std::move(tokenizer)) {}

LMInput MessageGeneratorUserInputProcessor::prepare(const UserInput& input) {
  // Labels are removed before generate runs, so the messages are built from the stripped input.
  // Without a tokenizer the input is copied unchanged.
  UserInput checked = tokenizer_ ? input.removingSpecialTokenLabels(*tokenizer_) : input;
  std::vector<PlainValue> messages = messageGenerator_->generate(checked);
  // A messages prompt leaves the media lists as they are.
  checked.setPrompt(UserInput::Prompt::messages(std::move(messages)));
  return processor_->prepare(checked);
}

}  // namespace LMCommon
