// The restart rules of the two token-framed tool-call formats. Both keep the
// whole cache of the generation that wrote the tool call and prefill only
// what the new prompt adds after the end of its last call; they differ in how
// the calls are found in the prompt and which token ends one.
#include <LMCommon/frames/FrameHeaderWords.hpp>
#include <LMCommon/session/PromptCacheReuse.hpp>

#include <algorithm>

namespace LMCommon {

namespace {

bool turnMayRestart(const PromptCacheTurn& turn, const PromptCacheState& cache) {
  return turn.isToolResultContinuation && !cache.cachedTokens.empty() && cache.mainCacheInSync &&
         !turn.carriesNewMedia && !turn.carriesAttentionMask && turn.structuredToolCallCount &&
         *turn.structuredToolCallCount >= 1;
}

// `callEnds` are the positions in the prompt where the calls end; the last of
// them ends the call the previous generation wrote, with `endToken`.
std::optional<PromptCacheReuseDecision> restartAfter(const std::vector<std::size_t>& callEnds, TokenID endToken,
                                                     const PromptCacheTurn& turn, const PromptCacheState& cache) {
  if (static_cast<std::int64_t>(callEnds.size()) != *turn.structuredToolCallCount) return std::nullopt;
  auto last = callEnds.back();
  std::size_t begin = 0;
  if (cache.cachedTokens.back() == endToken && turn.previousGenerationUncommittedTokens.empty())
    begin = last + 1;  // the cache already holds the end token
  else if (turn.previousGenerationUncommittedTokens == std::vector<TokenID>{endToken})
    begin = last;  // the end token was generated but never run through the model
  else
    return std::nullopt;
  if (begin >= turn.promptTokens.size()) return std::nullopt;

  PromptCacheReuseDecision decision;
  bool draftLevel = cache.hasDraftCache && cache.draftCacheInSync;
  decision.kind = turn.usesSpeculativeDecoding && !draftLevel ? PromptCacheReuseDecision::Kind::extendWithoutDraft
                                                              : PromptCacheReuseDecision::Kind::extend;
  decision.cachedCount = static_cast<std::int64_t>(begin);
  decision.promptTokens = cache.cachedTokens;
  decision.promptTokens.insert(decision.promptTokens.end(),
                               turn.promptTokens.begin() + static_cast<std::ptrdiff_t>(begin), turn.promptTokens.end());
  return decision;
}

}  // namespace

std::optional<PromptCacheReuseDecision> HarmonyToolRestartRule::decision(const PromptCacheTurn& turn,
                                                                         const PromptCacheState& cache) const {
  if (!turnMayRestart(turn, cache)) return std::nullopt;
  std::vector<std::size_t> calls;
  for (std::size_t i = 0; i < turn.promptTokens.size(); ++i)
    if (turn.promptTokens[i] == callToken) calls.push_back(i);
  if (calls.empty()) return std::nullopt;
  return restartAfter(calls, callToken, turn, cache);
}

std::vector<std::size_t> OnyxToolRestartRule::toolFrameEnds(const std::vector<TokenID>& tokens) const {
  std::vector<std::size_t> ends;
  auto at = std::find(tokens.begin(), tokens.end(), startToken);
  while (at != tokens.end()) {
    auto start = at;
    if (start + 1 == tokens.end()) break;
    auto message = std::find(start + 1, tokens.end(), messageToken);
    if (message == tokens.end() || message + 1 == tokens.end()) break;
    auto header = tokenizer->decode(std::vector<TokenID>(start + 1, message), false);
    auto end = std::find_if(message + 1, tokens.end(), [&](TokenID t) { return t == eomToken || t == eotToken; });
    if (end == tokens.end()) break;

    auto words = headerWords(header);
    if (!words.empty() && words.front() == "assistant") {
      auto to = std::find_if(words.begin() + 1, words.end(), [](const std::string& w) { return w.starts_with("to="); });
      if (to != words.end()) {
        auto name = to->substr(3);
        if (!name.empty() && name != "self" && name != "user")
          ends.push_back(static_cast<std::size_t>(end - tokens.begin()));
      }
    }
    at = std::find(end + 1, tokens.end(), startToken);
  }
  return ends;
}

std::optional<PromptCacheReuseDecision> OnyxToolRestartRule::decision(const PromptCacheTurn& turn,
                                                                      const PromptCacheState& cache) const {
  if (!turnMayRestart(turn, cache)) return std::nullopt;
  auto ends = toolFrameEnds(turn.promptTokens);
  if (ends.empty()) return std::nullopt;
  return restartAfter(ends, eotToken, turn, cache);
}

}  // namespace LMCommon
