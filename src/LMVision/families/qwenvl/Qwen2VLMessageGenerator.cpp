#include <LMVision/families/qwenvl/Qwen2VLMessageGenerator.hpp>

namespace LMVision {

LMCommon::PlainValue Qwen2VLMessageGenerator::generate(const LMCommon::Chat::Message& message) const {
  LMCommon::PlainValue out{
      {"role", std::string(LMCommon::Chat::rawValue(message.role))},
      {"content", message.mediaContentParts(LMCommon::MessageContentLayout::imagesThenVideosThenText)}};
  message.appendToolFields(out);
  return out;
}

}  // namespace LMVision
