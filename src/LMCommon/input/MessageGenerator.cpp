/*
 * Converts prompts to template maps by passing from the prompt overload to the list overload and
 * on to the single-message one. These calls are virtual, so a subclass can change one stage and
 * inherit the others.
 */
#include <LMCommon/input/MessageGenerator.hpp>

namespace LMCommon {

std::vector<PlainValue> MessageGenerator::generate(const UserInput::Prompt& prompt) const {
  if (const auto* text = prompt.textValue()) return generate(std::vector<Chat::Message>{Chat::Message::user(*text)});
  // Ready-made maps skip the later stages, so system entries in them stay even with
  // NoSystemMessageGenerator.
  if (const auto* messages = prompt.messagesValue()) return *messages;
  return generate(*prompt.chatValue());
}

std::vector<PlainValue> MessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<PlainValue> out;
  out.reserve(messages.size());
  for (const auto& message : messages) out.push_back(generate(message));
  return out;
}

PlainValue DefaultMessageGenerator::generate(const Chat::Message& message) const {
  PlainValue out{{"role", std::string(Chat::rawValue(message.role))}, {"content", message.content}};
  message.appendToolFields(out);
  return out;
}

std::vector<PlainValue> NoSystemMessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<PlainValue> out;
  for (const auto& message : messages)
    if (message.role != Chat::Message::Role::system) out.push_back(generate(message));
  return out;
}

}  // namespace LMCommon
