#include <LMCommon/input/MessageGeneratorUserInputProcessor.hpp>

#include <LMCommon/input/UserInputError.hpp>

namespace LMCommon {

MessageGeneratorUserInputProcessor::MessageGeneratorUserInputProcessor(
    std::shared_ptr<UserInputProcessor> processor, std::shared_ptr<const MessageGenerator> messageGenerator,
    std::shared_ptr<const Tokenizer> tokenizer)
    : processor_(std::move(processor)),
      messageGenerator_(std::move(messageGenerator)),
      tokenizer_(std::move(tokenizer)) {}

LMInput MessageGeneratorUserInputProcessor::prepare(const UserInput& input) {
  UserInput checked = tokenizer_ ? input.removingSpecialTokenLabels(*tokenizer_) : input;
  std::vector<PlainValue> messages = messageGenerator_->generate(checked);
  // A messages prompt leaves the media lists as they are.
  checked.setPrompt(UserInput::Prompt::messages(std::move(messages)));
  // No processor behind this one can prepare media yet; refusing is better
  // than answering as if the pictures or sound had been seen.
  if (!checked.images.empty() || !checked.videos.empty() || !checked.audios.empty())
    throw UserInputError::mediaNotImplemented();
  return processor_->prepare(checked);
}

}  // namespace LMCommon
