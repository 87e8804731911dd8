/*
 * Tries the prompt's forms in turn (plain text, message maps, chat) and yields an empty string
 * rather than an error when the last message has no text to give.
 */
#include <LMVision/PromptText.hpp>

namespace LMVision {

std::string lastMessageText(const LMCommon::UserInput::Prompt& prompt) {
  if (const std::string* text = prompt.textValue()) return *text;
  if (const auto* messages = prompt.messagesValue()) {
    if (messages->empty()) return {};
    const LMCommon::PlainValue& last = messages->back();
    if (last.is_object() && last.contains("content") && last["content"].is_string())
      return last["content"].get<std::string>();
    return {};
  }
  if (const auto* chat = prompt.chatValue()) return chat->empty() ? std::string() : chat->back().content;
  return {};
}

}  // namespace LMVision
