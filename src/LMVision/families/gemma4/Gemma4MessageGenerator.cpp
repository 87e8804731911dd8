/*
 * Builds the map for one chat message: the role first, then content whose form depends on that
 * role, then the tool fields added to the same map.
 */
#include <LMVision/families/gemma4/Gemma4MessageGenerator.hpp>

namespace LMVision {

LMCommon::PlainValue Gemma4MessageGenerator::generate(const LMCommon::Chat::Message& message) const {
  LMCommon::PlainValue out{{"role", std::string(LMCommon::Chat::rawValue(message.role))}};
  if (message.role == LMCommon::Chat::Message::Role::system)
    out["content"] = message.content;
  else
    out["content"] = message.mediaContentParts(LMCommon::MessageContentLayout::imagesThenVideosThenText);
  message.appendToolFields(out);
  return out;
}

}  // namespace LMVision
