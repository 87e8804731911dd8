// The numbers of one finished reply of a chat (token counts, speed, reasoning
// text and times) and why it ended, with the note the application shows for
// the end reasons it knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <ChatKit/records/OrvaneRecord.hpp>

namespace ChatKit {

struct TurnStats {
  static constexpr std::string_view lengthReason = "length";
  static constexpr std::string_view thinkingBudgetReason = "thinking_budget";
  static constexpr std::string_view thinkingLoopReason = "thinking_loop";
  static constexpr std::string_view replyLoopReason = "reply_loop";

  static constexpr std::string_view replyLimitNote =
      "The model used its whole reply limit before writing an answer. Raise the reply limit, or turn reasoning "
      "down or off.";
  static constexpr std::string_view thinkingCutNote =
      "The model was still thinking after a long time, so Orvane ended its thinking there and had it answer. For "
      "a deeper look, set Reasoning to High.";
  static constexpr std::string_view thinkingStoppedNote =
      "The model kept thinking without writing an answer, so Orvane stopped it. Ask again, or turn reasoning down "
      "or off.";
  static constexpr std::string_view replyLoopNote = "The reply started repeating itself, so Orvane stopped it there.";

  std::optional<std::int64_t> tokensIn;
  std::optional<std::int64_t> tokensOut;
  std::optional<double> tokPerS;
  std::optional<std::string> reasoning;
  std::optional<std::int64_t> reasoningMs;
  std::optional<std::int64_t> firstTokenMs;
  std::optional<std::string> finishReason;

  // The note for the end reason, judged with the reply trimmed of white space
  // and line breaks; nothing for an unset or unknown reason.
  std::optional<std::string> finishNote(std::string_view reply) const;

  bool operator==(const TurnStats&) const = default;
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::TurnStats> {
  std::size_t operator()(const ChatKit::TurnStats& s) const {
    return ChatKit::RecordCoding::hashFields(s.tokensIn, s.tokensOut, s.tokPerS, s.reasoning, s.reasoningMs,
                                             s.firstTokenMs, s.finishReason);
  }
};
