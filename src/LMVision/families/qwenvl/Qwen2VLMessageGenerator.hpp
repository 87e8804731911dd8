// The message maps the Qwen2-VL and Qwen2.5-VL chat templates read: every
// message's content is a list of typed parts, images first, then videos,
// then the text, so the template writes one vision block per image and video.
#pragma once

#include <LMCommon/input/MessageGenerator.hpp>

namespace LMVision {

class Qwen2VLMessageGenerator : public LMCommon::MessageGenerator {
 public:
  using LMCommon::MessageGenerator::generate;
  // {"role", "content": [parts]} and the tool fields.
  LMCommon::PlainValue generate(const LMCommon::Chat::Message& message) const override;
};

}  // namespace LMVision
