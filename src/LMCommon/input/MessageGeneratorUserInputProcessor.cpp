#include <LMCommon/input/MessageGeneratorUserInputProcessor.hpp>

#include <LMCommon/input/UserInputError.hpp>

namespace LMCommon {

MessageGeneratorUserInputProcessor::MessageGeneratorUserInputProcessor(
    std::shared_ptr<UserInputProcessor> processor, std::shared_ptr<const MessageGenerator> messageGenerator,
    std::shared_ptr<const Tokenizer> tokenizer, bool passesImagesAndVideo)
    : processor_(std::move(processor)),
      messageGenerator_(std::move(messageGenerator)),
      tokenizer_(std::move(tokenizer)),
      passesImagesAndVideo_(passesImagesAndVideo) {}

LMInput MessageGeneratorUserInputProcessor::prepare(const UserInput& input) {
  UserInput checked = tokenizer_ ? input.removingSpecialTokenLabels(*tokenizer_) : input;
  std::vector<PlainValue> messages = messageGenerator_->generate(checked);
  // A messages prompt leaves the media lists as they are.
  checked.setPrompt(UserInput::Prompt::messages(std::move(messages)));
  // Refusing media the processor behind cannot prepare is better than
  // answering as if the pictures or sound had been seen.
  const bool visualMedia = !checked.images.empty() || !checked.videos.empty();
  if ((visualMedia && !passesImagesAndVideo_) || !checked.audios.empty()) throw UserInputError::mediaNotImplemented();
  return processor_->prepare(checked);
}

}  // namespace LMCommon
