// The message maps the Gemma 4 chat template reads: a system message's
// content is its plain text (media attached to it are left out); every other
// message's content is a list of typed parts, pictures first, then videos,
// then the text; tool calls and tool results carry their fields.
#pragma once

#include <LMCommon/input/MessageGenerator.hpp>

namespace LMVision {

class Gemma4MessageGenerator : public LMCommon::MessageGenerator {
 public:
  using LMCommon::MessageGenerator::generate;
  LMCommon::PlainValue generate(const LMCommon::Chat::Message& message) const override;
};

}  // namespace LMVision
