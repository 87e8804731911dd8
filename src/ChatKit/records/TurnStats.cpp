#include <ChatKit/records/TurnStats.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

std::optional<std::string> TurnStats::finishNote(std::string_view reply) const {
  if (!finishReason) return std::nullopt;
  // A reply of nothing but white space and line breaks counts as empty.
  bool empty = OrvaneCore::TextUnits::trimmed(reply).empty();
  const std::string& reason = *finishReason;
  if (reason == lengthReason) return empty ? std::optional<std::string>(replyLimitNote) : std::nullopt;
  if (reason == thinkingBudgetReason || reason == thinkingLoopReason)
    return std::string(empty ? thinkingStoppedNote : thinkingCutNote);
  if (reason == replyLoopReason) return std::string(replyLoopNote);
  return std::nullopt;
}

}  // namespace ChatKit
