/*
 * Picks the decoder that turns a generation's tokens into output, and answers the related
 * per-format questions about stop tokens, cache reuse and frame counts. A request first tries a
 * frame adapter, which exists just for gpt_oss and atem and needs their control tokens in the
 * tokenizer. Whenever that attempt yields null, control falls through to a standard decoder built
 * from a detokenizer, a tool-call processor and a stop-string filter. Both paths order their stop
 * strings the same way. The functions keep no state between calls.
 */
#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>

#include <LMCommon/text/GraphemeClusters.hpp>

#include <algorithm>

namespace LMCommon {

// The set removes duplicates and sorts ascending, and the later sort by length keeps that order
// among ties. For example, "b", "ab", "", "a", "b" becomes "ab", "a", "b".
std::vector<std::string> orderedStopStrings(const std::vector<std::string>& stopStrings) {
  std::set<std::string> unique;
  for (const auto& s : stopStrings)
    if (!s.empty()) unique.insert(s);
  std::vector<std::pair<std::size_t, std::string>> counted;
  // Boundaries include both ends of the string, so three characters give four boundaries; hence
  // the minus one.
  for (const auto& s : unique) counted.emplace_back(graphemeClusterBoundaries(s).size() - 1, s);
  // Stability matters here: the comparison looks at length alone, so a plain sort could shuffle
  // strings of equal length.
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> ordered;
  for (auto& [count, s] : counted) ordered.push_back(std::move(s));
  return ordered;
}

std::optional<std::set<TokenID>> frameAdapterStopTokenIDs(ToolCallFormat format, const Tokenizer& tokenizer) {
  switch (format) {
    case ToolCallFormat::gptOSS: {
      auto controls = HarmonyControlTokens::find(tokenizer);
      if (!controls) return std::nullopt;
      return std::set<TokenID>{controls->call, controls->returnToken};
    }
    case ToolCallFormat::atem: {
      if (!OnyxControlTokens::find(tokenizer)) return std::nullopt;
      std::set<TokenID> ids;
      for (const char* text : {"<|eot|>", "<|end_of_text|>"})
        if (auto id = tokenizer.convertTokenToId(text)) ids.insert(*id);
      // May be an empty set when the tokenizer knows neither text. That still counts as a result,
      // so the adapter is built; only nullopt means no adapter.
      return ids;
    }
    default: return std::nullopt;
  }
}

std::unique_ptr<TokenStreamDecoder> makeFrameStreamAdapter(ToolCallFormat format,
                                                           std::shared_ptr<const Tokenizer> tokenizer,
                                                           const ToolDeclarations& tools,
                                                           const std::vector<std::string>& stopStrings,
                                                           ToolCallPolicy policy) {
  if (!tokenizer) return nullptr;
  // Doubles as the check that the format is framed and its control tokens exist. The unchecked
  // dereferences of both find calls below rely on it, and so does the final return, which takes
  // any format other than gpt_oss to be atem.
  auto stopIDs = frameAdapterStopTokenIDs(format, *tokenizer);
  if (!stopIDs) return nullptr;
  FrameStreamAdapterSettings settings{
      tokenizer, tools, std::nullopt, orderedStopStrings(stopStrings), policy.validation, std::move(*stopIDs)};
  if (format == ToolCallFormat::gptOSS) {
    settings.allowedToolNames = declaredToolNames(tools);
    return makeHarmonyStreamAdapter(*HarmonyControlTokens::find(*tokenizer), std::move(settings));
  }
  return makeOnyxStreamAdapter(*OnyxControlTokens::find(*tokenizer), std::move(settings));
}

std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(ToolCallFormat format,
                                                           std::shared_ptr<const Tokenizer> tokenizer,
                                                           const ToolDeclarations& tools,
                                                           const std::vector<std::string>& stopStrings,
                                                           ToolCallPolicy policy) {
  // The tokenizer is copied here, not moved, because the fallback below still needs it when no
  // adapter comes back.
  if (auto adapter = makeFrameStreamAdapter(format, tokenizer, tools, stopStrings, policy)) return adapter;
  return std::make_unique<StandardTokenStreamDecoder>(NaiveStreamingDetokenizer(std::move(tokenizer)),
                                                      std::make_shared<ToolCallProcessor>(format, tools, policy),
                                                      StopStringFilter(orderedStopStrings(stopStrings)));
}

TextToolTokenLoopHandler TextToolTokenLoopHandler::make(std::shared_ptr<const Tokenizer> tokenizer,
                                                        std::optional<ToolCallFormat> format,
                                                        const ToolDeclarations& tools,
                                                        const std::vector<std::string>& stopStrings,
                                                        ToolCallPolicy policy) {
  return {
      makeTokenStreamDecoder(format.value_or(ToolCallFormat::json), std::move(tokenizer), tools, stopStrings, policy)};
}

std::vector<std::shared_ptr<const PromptCacheReuseRule>> promptCacheReuseRules(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer) {
  std::vector<std::shared_ptr<const PromptCacheReuseRule>> rules;
  if (!tokenizer) return rules;
  if (format == ToolCallFormat::atem) {
    if (auto rule = OnyxToolRestartRule::make(tokenizer))
      rules.push_back(std::make_shared<OnyxToolRestartRule>(std::move(*rule)));
  } else if (format == ToolCallFormat::gptOSS) {
    if (auto controls = HarmonyControlTokens::find(*tokenizer))
      rules.push_back(std::make_shared<HarmonyToolRestartRule>(controls->call));
  }
  return rules;
}

// For two assistant messages holding 2 calls and 1 call, atem gives 3 and gpt_oss gives 2. A
// message with an empty call list adds nothing in either format.
std::int64_t toolCallFrameCount(ToolCallFormat format, const std::vector<Chat::Message>& messages) {
  if (format != ToolCallFormat::atem && format != ToolCallFormat::gptOSS) return 0;
  std::int64_t count = 0;
  for (const auto& message : messages) {
    if (message.role != Chat::Message::Role::assistant || !message.tool) continue;
    const auto* calls = message.tool->toolCalls();
    if (!calls) continue;
    if (format == ToolCallFormat::atem)
      count += static_cast<std::int64_t>(calls->size());
    else if (!calls->empty())
      ++count;
  }
  return count;
}

}  // namespace LMCommon
