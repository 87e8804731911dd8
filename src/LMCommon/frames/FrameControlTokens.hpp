// The control tokens of the two formats whose output is framed by tokens
// (gpt_oss and atem), looked up through the model's tokenizer. A format's
// frames can be read only when every control text is one known token and no
// two share an id.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <optional>

namespace LMCommon {

// "<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>",
// "<|return|>", "<|constrain|>". A text that is not a vocabulary entry still
// counts when it encodes to exactly one token; the unknown token never counts.
struct HarmonyControlTokens {
  TokenID start = 0, channel = 0, message = 0, end = 0, call = 0, returnToken = 0, constrain = 0;
  static std::optional<HarmonyControlTokens> find(const Tokenizer& tokenizer);
  friend bool operator==(const HarmonyControlTokens&, const HarmonyControlTokens&) = default;
};

// "<|start|>", "<|message|>", "<|eom|>", "<|eot|>".
struct OnyxControlTokens {
  TokenID start = 0, message = 0, eom = 0, eot = 0;
  static std::optional<OnyxControlTokens> find(const Tokenizer& tokenizer);
  friend bool operator==(const OnyxControlTokens&, const OnyxControlTokens&) = default;
};

}  // namespace LMCommon
