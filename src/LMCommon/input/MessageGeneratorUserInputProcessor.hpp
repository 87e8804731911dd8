// Puts a model's message generator in front of another input processor: any
// prompt becomes the message maps this generator makes, and the inner
// processor does the templating, tokenising and media work. With a tokenizer,
// image labels that it reads as special tokens are dropped first. In front of
// a vision processor it passes images and video on; in front of a text
// processor it refuses them.
#pragma once

#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>

#include <memory>

namespace LMCommon {

class MessageGeneratorUserInputProcessor : public UserInputProcessor {
 public:
  MessageGeneratorUserInputProcessor(std::shared_ptr<UserInputProcessor> processor,
                                     std::shared_ptr<const MessageGenerator> messageGenerator,
                                     std::shared_ptr<const Tokenizer> tokenizer = nullptr,
                                     bool passesImagesAndVideo = false);

  // An input that still carries media after the label check that the inner
  // processor cannot read (audio always; images and video unless it reads
  // them) is refused with UserInputError (notImplemented) before the inner
  // processor sees it. Other errors come only from the inner processor and
  // pass unchanged.
  LMInput prepare(const UserInput& input) override;

  const std::shared_ptr<UserInputProcessor>& processor() const { return processor_; }
  const std::shared_ptr<const MessageGenerator>& messageGenerator() const { return messageGenerator_; }
  const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }
  bool passesImagesAndVideo() const { return passesImagesAndVideo_; }

 private:
  std::shared_ptr<UserInputProcessor> processor_;
  std::shared_ptr<const MessageGenerator> messageGenerator_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  bool passesImagesAndVideo_;
};

}  // namespace LMCommon
