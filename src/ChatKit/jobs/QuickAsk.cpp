/*
 * Mostly pure helpers around one exchange, run in order: pickModel chooses an id, prompt joins
 * question and selection, request wraps the result with the system prompt, and clean prepares what
 * comes back. They share no state, so each can be called alone. An empty optional means there is
 * no model to load or nothing to ask, and the caller has to handle it before building a request.
 */
#include <ChatKit/jobs/QuickAsk.hpp>

#include <OrvaneCore/coding/Hashing.hpp>
#include <OrvaneCore/richtext/ReasoningBlocks.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/jobs/SmallModelJob.hpp>

namespace ChatKit::QuickAsk {

namespace TU = OrvaneCore::TextUnits;

namespace {

// True when `candidate` should replace `best`.
bool isBetter(const Candidate& candidate, const Candidate& best) {
  // A model that has been used beats one that has not, whatever their added dates. Both date
  // comparisons are strict, so on a tie pickModel keeps the candidate it met first.
  if (candidate.lastUsedAt && best.lastUsedAt) return *candidate.lastUsedAt > *best.lastUsedAt;
  if (candidate.lastUsedAt) return true;
  if (best.lastUsedAt) return false;
  return candidate.addedAt > best.addedAt;
}

}  // namespace

std::optional<std::string> pickModel(const std::vector<Candidate>& candidates) {
  const Candidate* best = nullptr;
  for (const auto& c : candidates) {
    if (!c.isChat || !c.isAvailable) continue;
    if (!best || isBetter(c, *best)) best = &c;
  }
  if (!best) return std::nullopt;
  return best->id;
}

std::optional<std::string> clipSelection(const std::optional<std::string>& selection) {
  if (!selection) return std::nullopt;
  const std::string_view text = TU::trimmed(*selection);
  if (text.empty()) return std::nullopt;
  // The limit counts characters while the sizes compared below are bytes; since the kept part is a
  // prefix, equal sizes mean nothing was cut. The notice is added on top of the limit.
  const std::string_view kept = TU::leadingCharacters(text, selectionLimit);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + std::string(cutNotice);
}

std::optional<std::string> prompt(std::string_view question, const std::optional<std::string>& selection) {
  // Trimmed before the cut, so leading blanks do not use up the question's limit.
  const std::string asked(TU::leadingCharacters(TU::trimmed(question), questionLimit));
  if (const auto clipped = clipSelection(selection))
    return "<selection>\n" + *clipped + "\n</selection>\n\n" + (asked.empty() ? std::string(defaultQuestion) : asked);
  if (asked.empty()) return std::nullopt;
  return asked;
}

EngineKit::ChatRequest request(const std::string& model, const std::string& prompt, double temperature,
                               std::optional<std::int64_t> maxTokens) {
  std::vector<EngineKit::ChatMessage> messages{
      EngineKit::ChatMessage(EngineKit::ChatRole::system, std::string(systemPrompt)),
      EngineKit::ChatMessage(EngineKit::ChatRole::user, prompt)};
  return SmallModelJob::request(model, std::move(messages), temperature, maxTokens);
}

// Reasoning goes first, so the blank lines left around a removed block are trimmed too.
std::string clean(std::string_view answer) { return std::string(TU::trimmed(OrvaneCore::withoutReasoning(answer))); }

}  // namespace ChatKit::QuickAsk

std::size_t std::hash<ChatKit::QuickAsk::Candidate>::operator()(const ChatKit::QuickAsk::Candidate& c) const {
  const auto ticks = [](std::chrono::system_clock::time_point t) {
    return std::hash<std::int64_t>{}(static_cast<std::int64_t>(t.time_since_epoch().count()));
  };
  std::size_t seed = std::hash<std::string>{}(c.id);
  OrvaneCore::hashCombine(seed, std::hash<bool>{}(c.isChat));
  OrvaneCore::hashCombine(seed, std::hash<bool>{}(c.isAvailable));
  // Whether a date exists is hashed on its own, so a missing date and one with zero ticks feed
  // different sequences. A field added to Candidate joins its defaulted equality and can be added
  // here as well.
  OrvaneCore::hashCombine(seed, std::hash<bool>{}(c.lastUsedAt.has_value()));
  if (c.lastUsedAt) OrvaneCore::hashCombine(seed, ticks(*c.lastUsedAt));
  OrvaneCore::hashCombine(seed, ticks(c.addedAt));
  return seed;
}
