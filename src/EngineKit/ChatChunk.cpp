/*
 * Reads chat stream chunks and engine metrics from JSON and works out a few figures from them. The
 * readers nest: the chunk's reader asks for choices, usage, timings, progress and error, and each
 * of those types has a reader of its own here. Nearly all members are optional, so the derived
 * figures have to deal with missing counts. The hashes at the end cover the decoded value types
 * and the ChatChunk that carries them.
 */
#include "EngineKit/ChatChunk.hpp"

#include "EngineKit/EngineJSON.hpp"
#include "EngineKit/Hashing.hpp"

#include <cmath>

namespace EngineKit {

using OrvaneCore::JSON;
using OrvaneCore::JSONDecoder;

// Needs a prompt or a predicted count; a cache count alone gives nothing. Cached tokens are added
// to the prompt's: 20 prompt, 100 cached and 30 predicted make 150.
std::optional<std::int64_t> EngineTimings::contextUsed() const {
  if (!promptN && !predictedN) return std::nullopt;
  return promptN.value_or(0) + cacheN.value_or(0) + predictedN.value_or(0);
}

std::optional<double> EngineTimings::draftAcceptance() const {
  // A draft count of 0 gives no rate instead of a division by zero. With 40 drafted and 30
  // accepted the result is 0.75.
  if (!draftN || *draftN <= 0 || !draftNAccepted) return std::nullopt;
  return static_cast<double>(*draftNAccepted) / static_cast<double>(*draftN);
}

// Stays within 0 and 1 even when the counts disagree: 150 of 100 gives 1, and a total of 0 gives
// 0.
double PromptProgress::fraction() const {
  if (total <= 0) return 0;
  double f = static_cast<double>(processed) / static_cast<double>(total);
  return f < 0 ? 0 : (f > 1 ? 1 : f);
}

std::int64_t PromptProgress::percent() const {
  if (total <= 0) return 0;
  // Rounds to the nearest whole number, halves upwards: 1 of 8 is 12.5 and gives 13. So 999 of
  // 1000 already shows 100, and 100 does not prove that the work is done.
  return static_cast<std::int64_t>(std::round(fraction() * 100));
}

void fromJSON(const JSON& j, const JSONDecoder& d, ChatUsage& u) {
  u.promptTokens = optionalMember<std::int64_t>(d, j, "promptTokens");
  u.completionTokens = optionalMember<std::int64_t>(d, j, "completionTokens");
  u.totalTokens = optionalMember<std::int64_t>(d, j, "totalTokens");
}

void fromJSON(const JSON& j, const JSONDecoder& d, EngineTimings& t) {
  t.promptN = optionalMember<std::int64_t>(d, j, "promptN");
  t.promptMs = optionalMember<double>(d, j, "promptMs");
  t.promptPerSecond = optionalMember<double>(d, j, "promptPerSecond");
  t.predictedN = optionalMember<std::int64_t>(d, j, "predictedN");
  t.predictedMs = optionalMember<double>(d, j, "predictedMs");
  t.predictedPerSecond = optionalMember<double>(d, j, "predictedPerSecond");
  t.cacheN = optionalMember<std::int64_t>(d, j, "cacheN");
  t.draftN = optionalMember<std::int64_t>(d, j, "draftN");
  t.draftNAccepted = optionalMember<std::int64_t>(d, j, "draftNAccepted");
}

// The three counts are required because a fraction means nothing without them; only the time may
// be missing.
void fromJSON(const JSON& j, const JSONDecoder& d, PromptProgress& p) {
  p.total = requiredMember<std::int64_t>(d, j, "total");
  p.cache = requiredMember<std::int64_t>(d, j, "cache");
  p.processed = requiredMember<std::int64_t>(d, j, "processed");
  p.timeMs = optionalMember<double>(d, j, "timeMs");
}

void fromJSON(const JSON& j, const JSONDecoder& d, ChatCompletionChunkDTO::Choice::Delta& c) {
  c.content = optionalMember<std::string>(d, j, "content");
  c.reasoningContent = optionalMember<std::string>(d, j, "reasoningContent");
  c.toolCalls = optionalMember<std::vector<ChatToolCallDelta>>(d, j, "toolCalls");
}

void fromJSON(const JSON& j, const JSONDecoder& d, ChatCompletionChunkDTO::Choice& c) {
  c.delta = optionalMember<ChatCompletionChunkDTO::Choice::Delta>(d, j, "delta");
  c.finishReason = optionalMember<std::string>(d, j, "finishReason");
}

// The message is optional, so an error object without one can still mark the chunk as failed.
void fromJSON(const JSON& j, const JSONDecoder& d, ChatCompletionChunkDTO::APIError& e) {
  e.message = optionalMember<std::string>(d, j, "message");
}

// Each part is optional on its own, so a chunk may carry just progress, just usage or just an
// error.
void fromJSON(const JSON& j, const JSONDecoder& d, ChatCompletionChunkDTO& c) {
  c.choices = optionalMember<std::vector<ChatCompletionChunkDTO::Choice>>(d, j, "choices");
  c.usage = optionalMember<ChatUsage>(d, j, "usage");
  c.timings = optionalMember<EngineTimings>(d, j, "timings");
  c.promptProgress = optionalMember<PromptProgress>(d, j, "promptProgress");
  c.error = optionalMember<ChatCompletionChunkDTO::APIError>(d, j, "error");
}

void fromJSON(const JSON& j, const JSONDecoder& d, MetricsDTO& m) {
  m.tokensPerSecond = optionalMember<double>(d, j, "tokensPerSecond");
  m.promptTokensPerSecond = optionalMember<double>(d, j, "promptTokensPerSecond");
  m.contextUsed = optionalMember<std::int64_t>(d, j, "contextUsed");
  m.contextTotal = optionalMember<std::int64_t>(d, j, "contextTotal");
  m.memoryBytes = optionalMember<std::uint64_t>(d, j, "memoryBytes");
}

}  // namespace EngineKit

using namespace EngineKit;

// In this and the hashes below, use only fields that equality also compares, or equal values could
// hash differently and be missed in unordered containers.
std::size_t std::hash<ChatUsage>::operator()(const ChatUsage& u) const {
  return hashFields(u.promptTokens, u.completionTokens, u.totalTokens);
}
std::size_t std::hash<EngineTimings>::operator()(const EngineTimings& t) const {
  return hashFields(t.promptN, t.promptMs, t.promptPerSecond, t.predictedN, t.predictedMs, t.predictedPerSecond,
                    t.cacheN, t.draftN, t.draftNAccepted);
}
std::size_t std::hash<PromptProgress>::operator()(const PromptProgress& p) const {
  return hashFields(p.total, p.cache, p.processed, p.timeMs);
}
// Takes in the usage, timings and progress as whole values, so a change to what those types hash
// changes this result too.
std::size_t std::hash<ChatChunk>::operator()(const ChatChunk& c) const {
  return hashFields(c.content, c.reasoning, c.toolCalls, c.finishReason, c.usage, c.timings, c.promptProgress);
}
