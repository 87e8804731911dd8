// The records a chat session hands to its prompt-cache reuse rules (the turn
// about to be prefilled and the cache as held), the decision a rule gives,
// and the rule interface. The restart rules of the two token-framed tool-call
// formats are declared here with their fields.
#pragma once

#include <LMCommon/frames/FrameControlTokens.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace LMCommon {

struct PromptCacheTurn {
  std::vector<TokenID> promptTokens;
  bool carriesNewMedia = false;
  bool carriesPreparedMedia = false;
  bool carriesAttentionMask = false;
  bool carriesModelState = false;
  bool isToolResultContinuation = false;
  std::vector<TokenID> previousGenerationUncommittedTokens;
  // Tool-call frames the history implies; absent when the model has no format.
  std::optional<std::int64_t> structuredToolCallCount;
  bool usesSpeculativeDecoding = false;
  bool canSplitPreparedMedia = false;
  friend bool operator==(const PromptCacheTurn&, const PromptCacheTurn&) = default;
};

struct PromptCacheState {
  std::vector<TokenID> cachedTokens;
  std::int64_t processedTokenCount = 0;
  bool mainCacheInSync = false;
  bool hasDraftCache = false;
  bool draftCacheInSync = true;
  bool cachesTrimmable = false;
  friend bool operator==(const PromptCacheState&, const PromptCacheState&) = default;
};

struct PromptCacheReuseDecision {
  enum class Kind { extend, extendWithoutDraft, appendMedia, rewind, coldStart, rebuild };
  Kind kind = Kind::rebuild;
  std::int64_t cachedCount = 0;       // extend, extendWithoutDraft, appendMedia
  std::vector<TokenID> promptTokens;  // extend, extendWithoutDraft, appendMedia
  std::int64_t keep = 0;              // rewind
  std::int64_t drop = 0;              // rewind
  friend bool operator==(const PromptCacheReuseDecision&, const PromptCacheReuseDecision&) = default;
};

class PromptCacheReuseRule {
 public:
  virtual ~PromptCacheReuseRule() = default;
  // Nothing when the rule does not apply to the turn.
  virtual std::optional<PromptCacheReuseDecision> decision(const PromptCacheTurn& turn,
                                                           const PromptCacheState& cache) const = 0;
  // Extend, append media, rewind, in that order; made once, on first use.
  static const std::vector<std::shared_ptr<const PromptCacheReuseRule>>& defaultRules();
};

// Lets the turn after a tool result keep the cache of the generation that
// wrote the atem tool call: every cached token stays, and only what the new
// prompt holds after the end of its last tool frame is prefilled. Applies
// only when the prompt holds as many tool frames as the turn has calls.
class OnyxToolRestartRule : public PromptCacheReuseRule {
 public:
  // Nothing when a control token is unknown or two share an id.
  static std::optional<OnyxToolRestartRule> make(std::shared_ptr<const Tokenizer> tokenizer);
  // extend (or extendWithoutDraft when a speculative turn lacks a level draft
  // cache) with cachedCount the prompt position where the prefill begins and
  // promptTokens the cache's token list after the prefill.
  std::optional<PromptCacheReuseDecision> decision(const PromptCacheTurn& turn,
                                                   const PromptCacheState& cache) const override;
  // Positions of the end tokens of the complete assistant frames addressed
  // to a tool, in order.
  std::vector<std::size_t> toolFrameEnds(const std::vector<TokenID>& tokens) const;

  TokenID startToken = 0, messageToken = 0, eomToken = 0, eotToken = 0;
  std::shared_ptr<const Tokenizer> tokenizer;
};

// Lets the turn after a gpt_oss tool call keep the previous generation's
// cache: every cached token stays, and only what the new prompt holds after
// its last "<|call|>" is prefilled. Applies only when the prompt holds as many
// "<|call|>" tokens as the turn has calls. Decisions as OnyxToolRestartRule's.
class HarmonyToolRestartRule : public PromptCacheReuseRule {
 public:
  explicit HarmonyToolRestartRule(TokenID callToken) : callToken(callToken) {}
  std::optional<PromptCacheReuseDecision> decision(const PromptCacheTurn& turn,
                                                   const PromptCacheState& cache) const override;

  TokenID callToken;
};

}  // namespace LMCommon
