/*
 * Walks the messages in order; a skipped one leaves no separator.
 */
#include <LMCommon/input/JoinedMessageContents.hpp>

namespace LMCommon {

std::string joinedMessageContents(const std::vector<PlainValue>& messages) {
  std::string text;
  // Testing for empty text instead would lose the separator after an empty first content.
  bool first = true;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_string()) continue;
    if (!first) text += "\n\n";
    text += content->get<std::string>();
    first = false;
  }
  return text;
}

}  // namespace LMCommon
