/*
 * Turns a chat message into a map of its role and content parts, then lets the message add its
 * tool fields.
 */
#include <LMVision/families/glmocr/GlmOcrMessageGenerator.hpp>

namespace LMVision {

LMCommon::PlainValue GlmOcrMessageGenerator::generate(const LMCommon::Chat::Message& message) const {
  LMCommon::PlainValue out{{"role", std::string(LMCommon::Chat::rawValue(message.role))},
                           {"content", message.mediaContentParts(LMCommon::MessageContentLayout::textThenImages)}};
  message.appendToolFields(out);
  return out;
}

}  // namespace LMVision
