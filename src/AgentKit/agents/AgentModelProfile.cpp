/*
 * Derives the settings for talking to a model from its known facts and the user's choices, and
 * decides whether it gets the small-model note. In choose the tool-call style comes first, because
 * the prompt length and the grammar depend on it. Of the two smallModelNote overloads, the one
 * taking capabilities filters out models that are not judged and passes the sizes on to the other.
 */
#include <AgentKit/agents/AgentModelProfile.hpp>

namespace AgentKit {

// With everything automatic, tool calling known to work, 2,000,000,000 bytes of weights and a
// context of 32,768, the result is native calls, the short prompt because of the weights, and no
// grammar.
AgentModelProfile AgentModelProfile::choose(std::optional<bool> toolCalling, std::optional<std::int64_t> weightBytes,
                                            std::int64_t contextLength, Choice textToolCalls, Choice shortPrompt,
                                            bool engineTakesGrammar, bool grammarWanted) {
  AgentModelProfile profile;
  switch (textToolCalls) {
    case Choice::on: profile.toolCallStyle = ToolCallStyle::text; break;
    case Choice::off: profile.toolCallStyle = ToolCallStyle::native; break;
    case Choice::automatic:
      // Compares with false on purpose: an absent value is not equal to false and gives native,
      // whereas !toolCalling would send unknown models to text calls.
      profile.toolCallStyle = toolCalling == false ? ToolCallStyle::text : ToolCallStyle::native;
      break;
  }
  const bool text = profile.toolCallStyle == ToolCallStyle::text;
  switch (shortPrompt) {
    case Choice::on: profile.compact = true; break;
    case Choice::off: profile.compact = false; break;
    case Choice::automatic:
      // Both limits are exclusive, so a context of exactly 16,384 does not shorten the prompt. An
      // absent, zero or negative weight counts as unknown and has no say.
      profile.compact = text || contextLength < compactBelowContext ||
                        (weightBytes && *weightBytes >= 1 && *weightBytes < compactBelowWeightBytes);
      break;
  }
  profile.grammar = text && engineTakesGrammar && grammarWanted;
  return profile;
}

// A positive parameter count outranks the weight: 4.0 billion with 2,000,000,000 bytes gives no
// note, though the weight alone would. An absent result means either large enough or size unknown.
std::optional<std::string_view> AgentModelProfile::smallModelNote(std::optional<std::int64_t> weightBytes,
                                                                  std::optional<double> parameterBillions,
                                                                  bool forCoding) {
  if (!forCoding) return std::nullopt;
  bool small = false;
  if (parameterBillions && *parameterBillions > 0) {
    small = *parameterBillions < smallBelowBillions;
  } else if (weightBytes && *weightBytes != 0) {
    // Read as unsigned, a negative size is huge.
    small = static_cast<std::uint64_t>(*weightBytes) < static_cast<std::uint64_t>(smallBelowWeightBytes);
  } else {
    return std::nullopt;
  }
  return small ? std::optional<std::string_view>(smallNote) : std::nullopt;
}

std::optional<std::string_view> AgentModelProfile::smallModelNote(std::optional<std::int64_t> weightBytes,
                                                                  std::optional<double> parameterBillions,
                                                                  const OrvaneCore::ModelCapabilities& capabilities,
                                                                  bool includeChatModels) {
  // Tested first, so an embedding or rerank model gets no note even if it also reports coding or
  // chat.
  if (capabilities.embeddings || capabilities.rerank) return std::nullopt;
  if (!capabilities.coding && !capabilities.toolCalling && !(includeChatModels && capabilities.chat)) {
    return std::nullopt;
  }
  return smallModelNote(weightBytes, parameterBillions, true);
}

}  // namespace AgentKit
