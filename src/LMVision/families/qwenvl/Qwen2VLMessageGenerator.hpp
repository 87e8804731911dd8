// The message maps the Qwen2-VL and Qwen2.5-VL chat templates read: every
// message's content is a list of typed parts, images first, then videos,
// then the text, so the template writes one vision block per image and video.
// Also the rendering of a whole request in that form, which the processors
// of the families whose templates read it share.
#pragma once

#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/input/UserInput.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <vector>

namespace LMVision {

class Qwen2VLMessageGenerator : public LMCommon::MessageGenerator {
 public:
  using LMCommon::MessageGenerator::generate;
  // {"role", "content": [parts]} and the tool fields.
  LMCommon::PlainValue generate(const LMCommon::Chat::Message& message) const override;
};

// The request's labels cleaned of special tokens, its messages generated as
// above and the chat template applied with its tools and additional
// context; throws the template's errors.
std::vector<LMCommon::TokenID> renderQwen2VLMessages(const LMCommon::UserInput& input,
                                                     const LMCommon::Tokenizer& tokenizer);

}  // namespace LMVision
