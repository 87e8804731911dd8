// Scripted outputs of the token-framed formats: a byte tokenizer that also
// knows the control tokens, and a reader that turns a script such as
// "<|channel|>final<|message|>Hi<|end|>" into ids (control texts become their
// tokens, everything else one token per byte).
#pragma once

#include "shared/PieceTokenizer.hpp"

#include <LMCommon/generation/TokenStreamDecoder.hpp>
#include <LMCommon/session/PromptCacheReuse.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LMCommonTesting {

// Ids 256 on: "<|start|>", "<|channel|>", "<|message|>", "<|end|>",
// "<|call|>", "<|return|>", "<|constrain|>".
inline const std::vector<std::string>& harmonyControls() {
  static const std::vector<std::string> controls = {"<|start|>", "<|channel|>", "<|message|>",  "<|end|>",
                                                    "<|call|>",  "<|return|>",  "<|constrain|>"};
  return controls;
}
// Ids 256 on: "<|start|>", "<|message|>", "<|eom|>", "<|eot|>", "<|end_of_text|>".
inline const std::vector<std::string>& onyxControls() {
  static const std::vector<std::string> controls = {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>",
                                                    "<|end_of_text|>"};
  return controls;
}

inline std::shared_ptr<const PieceTokenizer> framedTokenizer(const std::vector<std::string>& controls) {
  return std::make_shared<PieceTokenizer>(PieceTokenizer::bytesThen(controls));
}

inline std::vector<LMCommon::TokenID> scriptTokens(const std::string& script,
                                                   const std::vector<std::string>& controls) {
  std::vector<LMCommon::TokenID> ids;
  std::size_t at = 0;
  while (at < script.size()) {
    bool matched = false;
    for (std::size_t i = 0; i < controls.size() && !matched; ++i) {
      if (script.compare(at, controls[i].size(), controls[i]) == 0) {
        ids.push_back(256 + static_cast<LMCommon::TokenID>(i));
        at += controls[i].size();
        matched = true;
      }
    }
    if (!matched) ids.push_back(static_cast<unsigned char>(script[at++]));
  }
  return ids;
}

// Collects events; refuses from the event with index `refuseAt` on.
struct EventRecorder {
  std::vector<LMCommon::TokenStreamEvent> events;
  int refuseAt = -1;
  LMCommon::TokenStreamEventSink sink() {
    return [this](const LMCommon::TokenStreamEvent& event) {
      events.push_back(event);
      return refuseAt < 0 || static_cast<int>(events.size()) <= refuseAt;
    };
  }
  // The texts of the events of one kind, joined.
  std::string joined(LMCommon::TokenStreamEvent::Kind kind) const {
    std::string text;
    for (const auto& e : events)
      if (e.kind == kind) text += e.text;
    return text;
  }
  std::vector<LMCommon::TokenStreamEvent> ofKind(LMCommon::TokenStreamEvent::Kind kind) const {
    std::vector<LMCommon::TokenStreamEvent> found;
    for (const auto& e : events)
      if (e.kind == kind) found.push_back(e);
    return found;
  }
};

// Feeds every token of the script, one at a time, then finishes; answers
// whether the decoder went on to the end (false: it asked to stop).
inline bool runScript(LMCommon::TokenStreamDecoder& decoder, const std::vector<LMCommon::TokenID>& tokens,
                      EventRecorder& recorder, bool finish = true) {
  for (auto token : tokens)
    if (!decoder.decode(token, recorder.sink())) return false;
  return !finish || decoder.finish(recorder.sink());
}

inline std::vector<LMCommon::TokenID> harmonyTokens(const std::string& script) {
  return scriptTokens(script, harmonyControls());
}

inline std::vector<LMCommon::TokenID> onyxTokens(const std::string& script) {
  return scriptTokens(script, onyxControls());
}

// A turn that continues after tool results, with `calls` structured calls.
inline LMCommon::PromptCacheTurn toolTurn(std::vector<LMCommon::TokenID> prompt, std::int64_t calls) {
  LMCommon::PromptCacheTurn turn;
  turn.promptTokens = std::move(prompt);
  turn.isToolResultContinuation = true;
  turn.structuredToolCallCount = calls;
  return turn;
}

// A main cache holding exactly `tokens`, in step with them.
inline LMCommon::PromptCacheState heldCache(std::vector<LMCommon::TokenID> tokens) {
  LMCommon::PromptCacheState cache;
  cache.processedTokenCount = static_cast<std::int64_t>(tokens.size());
  cache.cachedTokens = std::move(tokens);
  cache.mainCacheInSync = true;
  return cache;
}

}  // namespace LMCommonTesting
