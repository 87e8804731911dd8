#include <ChatKit/GenerationSettings.hpp>

#include <string>

#include <ChatKit/OrvaneRecord.hpp>

std::size_t std::hash<ChatKit::GenerationSettings>::operator()(const ChatKit::GenerationSettings& s) const {
  // The level is fed as its text, so the hash does not depend on case order.
  std::optional<std::string> level;
  if (s.reasoningLevel) level = std::string(OrvaneCore::rawValue(*s.reasoningLevel));
  return ChatKit::RecordCoding::hashFields(s.temperature, s.topP, s.maxTokens, s.responseFormat, level, s.topK, s.minP,
                                           s.presencePenalty, s.repeatPenalty, s.thinkingBudget);
}
