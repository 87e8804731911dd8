// Turns a request into the token ids of a text model: the messages go through
// the message generator and then the tokenizer's chat template with the
// request's tools and extra template values. A tokenizer without a chat
// template gets the message texts joined by blank lines instead.
#pragma once

#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace LMText {

class LLMUserInputProcessor : public LMCommon::UserInputProcessor {
 public:
  LLMUserInputProcessor(std::shared_ptr<const LMCommon::Tokenizer> tokenizer,
                        LMCommon::ModelConfiguration configuration,
                        std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator);

  // Images, video, audio and processing settings of the input are ignored.
  // Errors of the template other than a missing one pass through.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;

  const LMCommon::ModelConfiguration& configuration() const { return configuration_; }

  // Where the no-template notice goes; standard output by default.
  std::function<void(const std::string& line)> writeNotice;

  static constexpr const char* missingTemplateNotice =
      "No chat template was included or provided, so converting messages to simple text format. This is not "
      "optimal for model performance, so applications should provide a chat template if none is included with the "
      "model.";

 private:
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
  LMCommon::ModelConfiguration configuration_;
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator_;
};

}  // namespace LMText
