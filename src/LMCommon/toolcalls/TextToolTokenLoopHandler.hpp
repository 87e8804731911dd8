// Which token-stream decoder a generation gets for its tool-call format, and
// the other format hooks: the format's prompt-cache reuse rules and how many
// tool-call frames a chat history implies.
#pragma once

#include <LMCommon/input/Chat.hpp>
#include <LMCommon/session/PromptCacheReuse.hpp>
#include <LMCommon/runtime/SendableBox.hpp>
#include <LMCommon/generation/TokenStreamDecoder.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace LMCommon {

// The one decoder of a generation's token loop; handed to the loop's task in
// a SendableBox and taken out once.
struct TextToolTokenLoopHandler {
  std::unique_ptr<TokenStreamDecoder> decoder;

  // `format` is the model's tool-call format; a model without one is served
  // as json.
  static TextToolTokenLoopHandler make(std::shared_ptr<const Tokenizer> tokenizer, std::optional<ToolCallFormat> format,
                                       const ToolDeclarations& tools, const std::vector<std::string>& stopStrings,
                                       ToolCallPolicy policy);
};

// The stop strings a decoder's filter uses: empty ones dropped, longest first
// by character count, equal lengths in ascending order, no duplicates.
std::vector<std::string> orderedStopStrings(const std::vector<std::string>& stopStrings);

// What a frame adapter is set up with besides its frame reader.
struct FrameStreamAdapterSettings {
  std::shared_ptr<const Tokenizer> tokenizer;
  ToolDeclarations tools;
  std::optional<std::set<std::string>> allowedToolNames;  // gpt_oss: the declared tool names
  std::vector<std::string> stopStrings;                   // ordered
  ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive;
  std::set<TokenID> additionalStopTokenIDs;
};

// The token ids a frame adapter adds to the loop's stop set: gpt_oss the
// "<|call|>" and "<|return|>" ids, atem the ids of "<|eot|>" and
// "<|end_of_text|>" that the tokenizer knows. Nothing when the format is not
// framed or the tokenizer lacks the frame's control tokens.
std::optional<std::set<TokenID>> frameAdapterStopTokenIDs(ToolCallFormat format, const Tokenizer& tokenizer);

// The frame adapter of gpt_oss or atem, or nothing: for other formats and for
// a tokenizer without the frame's control tokens.
std::unique_ptr<TokenStreamDecoder> makeFrameStreamAdapter(ToolCallFormat format,
                                                           std::shared_ptr<const Tokenizer> tokenizer,
                                                           const ToolDeclarations& tools,
                                                           const std::vector<std::string>& stopStrings,
                                                           ToolCallPolicy policy);

// The stream adapters of the token-framed formats (HarmonyStreamAdapter,
// OnyxStreamAdapter); nothing when the frame parser cannot be built.
std::unique_ptr<TokenStreamDecoder> makeHarmonyStreamAdapter(const HarmonyControlTokens& controls,
                                                             FrameStreamAdapterSettings settings);
std::unique_ptr<TokenStreamDecoder> makeOnyxStreamAdapter(const OnyxControlTokens& controls,
                                                          FrameStreamAdapterSettings settings);

// The decoder of one generation: the format's frame adapter when one is
// made, else a StandardTokenStreamDecoder with a processor for this format.
std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(ToolCallFormat format,
                                                           std::shared_ptr<const Tokenizer> tokenizer,
                                                           const ToolDeclarations& tools,
                                                           const std::vector<std::string>& stopStrings,
                                                           ToolCallPolicy policy);

// Zero or one restart rule: atem's OnyxToolRestartRule, gpt_oss's
// HarmonyToolRestartRule, each only when the tokenizer holds the control
// tokens; nothing for the other formats.
std::vector<std::shared_ptr<const PromptCacheReuseRule>> promptCacheReuseRules(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer);

// Tool-call frames a history implies: atem one per call, gpt_oss one per
// assistant message with calls; 0 for other formats.
std::int64_t toolCallFrameCount(ToolCallFormat format, const std::vector<Chat::Message>& messages);

}  // namespace LMCommon
