// The message maps the GLM-OCR chat template reads: the text part first,
// then for each picture its name in square brackets (names holding a
// placeholder character are left out and logged) and an image part. Videos
// get no part.
#pragma once

#include <LMCommon/input/MessageGenerator.hpp>

namespace LMVision {

class GlmOcrMessageGenerator : public LMCommon::MessageGenerator {
 public:
  using LMCommon::MessageGenerator::generate;
  // {"role", "content": [parts]} and the tool fields.
  LMCommon::PlainValue generate(const LMCommon::Chat::Message& message) const override;
};

}  // namespace LMVision
