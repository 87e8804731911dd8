/*
 * Builds the role-and-parts map of one chat message, and takes a whole request through label
 * cleaning, map generation and the chat template to token ids.
 */
#include <LMVision/families/qwenvl/Qwen2VLMessageGenerator.hpp>

namespace LMVision {

LMCommon::PlainValue Qwen2VLMessageGenerator::generate(const LMCommon::Chat::Message& message) const {
  LMCommon::PlainValue out{
      {"role", std::string(LMCommon::Chat::rawValue(message.role))},
      {"content", message.mediaContentParts(LMCommon::MessageContentLayout::imagesThenVideosThenText)}};
  message.appendToolFields(out);
  return out;
}

std::vector<LMCommon::TokenID> renderQwen2VLMessages(const LMCommon::UserInput& input,
                                                     const LMCommon::Tokenizer& tokenizer) {
  const LMCommon::UserInput sanitized = input.removingSpecialTokenLabels(tokenizer);
  LMCommon::PlainValue messages = LMCommon::PlainValue::array();
  for (auto& message : Qwen2VLMessageGenerator().generate(sanitized)) messages.push_back(std::move(message));
  // Stays empty when the request carries no tools, whereas an empty tool list still reaches the
  // template as an empty array; the two cases are not merged here.
  std::optional<LMCommon::PlainValue> tools;
  if (input.tools) {
    tools = LMCommon::PlainValue::array();
    for (const auto& tool : *input.tools) tools->push_back(tool);
  }
  return tokenizer.applyChatTemplate(messages, tools, input.additionalContext);
}

}  // namespace LMVision
