// The input processor of rotation-quantised models: text only. Messages go
// through the message generator and the tokenizer's chat template; when the
// template cannot render them (none at all, for one), the string contents
// joined by blank lines are encoded instead.
#pragma once

#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>

#include <memory>

namespace LMCommon {

class ParoQuantInputProcessor : public UserInputProcessor {
 public:
  ParoQuantInputProcessor(std::shared_ptr<const Tokenizer> tokenizer, ModelConfiguration configuration,
                          std::shared_ptr<const MessageGenerator> messageGenerator);

  // Images, videos and audio of the input are not processed.
  LMInput prepare(const UserInput& input) override;

  const ModelConfiguration& configuration() const { return configuration_; }

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  ModelConfiguration configuration_;
  std::shared_ptr<const MessageGenerator> messageGenerator_;
};

}  // namespace LMCommon
