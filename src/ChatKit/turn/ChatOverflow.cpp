/*
 * Decides when a chat is outgrowing the model's context and builds what replaces its older part.
 * An estimate from estimatedTokens goes into shouldSummarise; plan then splits the live messages
 * into an older part and a kept tail. The older part becomes either a model request through
 * summaryRequest or plain excerpts through excerptsText, both built on transcript. markerText
 * gives the replacement the prefix that isCompactionMarker looks for, so a later plan finds the
 * earlier summary and folds it in again. Sizes are estimates from character counts, and no state
 * is kept between calls.
 */
#include <ChatKit/turn/ChatOverflow.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <OrvaneCore/richtext/ReasoningBlocks.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/jobs/SmallModelJob.hpp>

namespace ChatKit::ChatOverflow {

namespace {

namespace TU = OrvaneCore::TextUnits;

// Signed, because transcript subtracts lengths from its limit and may go below zero.
std::int64_t characterCount(std::string_view text) { return static_cast<std::int64_t>(TU::characterCount(text)); }

// An empty compactedInto counts like an unset one. Messages that are not live are left out of
// estimates and plans.
bool isLive(const StoredMessage& m) { return !m.compactedInto || m.compactedInto->empty(); }

// The first n characters and "…" when the text is longer than n characters.
std::string cut(std::string_view text, std::int64_t n) {
  auto characters = TU::characters(text);
  if (static_cast<std::int64_t>(characters.size()) <= n) return std::string(text);
  std::string out;
  for (std::int64_t i = 0; i < n; ++i) out += characters[static_cast<std::size_t>(i)];
  // The mark comes on top of n, so a shortened text has n + 1 characters.
  return out + "\u2026";
}

std::string_view roleName(EngineKit::ChatRole role) {
  switch (role) {
    case EngineKit::ChatRole::system: return "system";
    case EngineKit::ChatRole::user: return "user";
    case EngineKit::ChatRole::assistant: return "assistant";
    case EngineKit::ChatRole::tool: return "tool";
  }
  return "user";
}

// The locale whose number formats the person uses: LC_ALL, LC_NUMERIC or
// LANG, without its encoding and modifier ("de_DE.UTF-8@euro" -> "de_DE").
std::string userLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    std::string name(value);
    name = name.substr(0, name.find_first_of(".@"));
    return name;
  }
  return {};
}

}  // namespace

bool isCompactionMarker(const StoredMessage& message) {
  return message.role == EngineKit::ChatRole::system && std::string_view(message.content).starts_with(markerPrefix);
}

std::int64_t estimatedTokens(const std::vector<EngineKit::ChatMessage>& messages) {
  std::int64_t total = 0;
  for (const auto& m : messages) {
    std::int64_t images = 0;
    if (m.parts)
      for (const auto& part : *m.parts) images += part.kind == EngineKit::ChatContentPart::Kind::imageURL ? 1 : 0;
    // A quarter of the characters, rounded down, plus 4 per message and 256 per image: 401
    // characters and one image give 100 + 4 + 256 = 360.
    total += characterCount(m.content) / 4 + 4 + 256 * images;
  }
  return total;
}

// Prefers the token counts stored with the newest live assistant message over a pure guess, and
// estimates only what came after it.
std::int64_t estimatedTokens(const std::vector<StoredMessage>& stored,
                             const std::vector<EngineKit::ChatMessage>& request) {
  const std::int64_t base = estimatedTokens(request);
  std::vector<const StoredMessage*> live;
  for (const auto& m : stored)
    if (isLive(m)) live.push_back(&m);
  if (live.empty()) return base;

  std::int64_t markerSeq = -1;
  for (const auto* m : live)
    if (isCompactionMarker(*m)) markerSeq = std::max(markerSeq, m->seq);
  const StoredMessage* counted = nullptr;
  for (const auto* m : live)
    if (m->role == EngineKit::ChatRole::assistant && !m->content.empty() && m->tokensIn &&
        (!counted || m->seq > counted->seq))
      counted = m;
  // Counts from before the newest marker describe the chat before it was shortened, so they are
  // ignored. Without a marker, markerSeq is -1 and does not get in the way.
  if (!counted || counted->seq <= markerSeq) return base;

  // With 3000 tokens in, 200 out and a later user message of 80 characters, the total is 3200 + 20
  // + 4 = 3224. The larger of this and the plain estimate is returned.
  std::int64_t total = *counted->tokensIn + counted->tokensOut.value_or(0);
  for (const auto* m : live)
    if (m->seq > counted->seq && m->role != EngineKit::ChatRole::system && !m->content.empty())
      total += characterCount(m->content) / 4 + 4;
  return std::max(base, total);
}

bool shouldSummarise(std::int64_t estimate, std::int64_t contextTokens, std::optional<std::int64_t> maxTokens) {
  if (contextTokens < 1) return false;
  std::int64_t margin = contextTokens / 5;
  // The room asked for the reply counts, but only between a fifth and a half of the context. For
  // 8000 tokens the margin is 1600 without a maximum, 3000 for a maximum of 3000 and 4000 for one
  // of 10000; with 1600, an estimate of 6401 is the first to trigger.
  if (maxTokens) margin = std::max(contextTokens / 5, std::min(contextTokens / 2, *maxTokens));
  return contextTokens < estimate + margin;
}

// Expects the messages in conversation order, which both parts of the plan retain. Live markers
// are candidates whatever their seq; other messages must come before the current one.
std::optional<Plan> plan(const std::vector<StoredMessage>& messages, const StoredMessage& current, std::int64_t keep) {
  std::vector<const StoredMessage*> candidates;
  for (const auto& m : messages) {
    if (!isLive(m)) continue;
    if (isCompactionMarker(m)) {
      candidates.push_back(&m);
    } else if (m.role != EngineKit::ChatRole::system && m.seq < current.seq &&
               !(m.role == EngineKit::ChatRole::assistant && m.content.empty())) {
      candidates.push_back(&m);
    }
  }
  if (candidates.empty()) return std::nullopt;

  std::vector<const StoredMessage*> conversation;
  for (const auto* m : candidates)
    if (!isCompactionMarker(*m)) conversation.push_back(m);
  const auto n = static_cast<std::int64_t>(conversation.size());
  // The kept tail must begin with a user message, so that it does not open with a reply to
  // something summarised. For user, assistant, user, assistant and keep 3, the window starts at
  // the first reply and the split moves on to the second user message, keeping two. With no user
  // message in the window, or keep not between 1 and n - 1, everything goes to the older part.
  std::int64_t split = n;
  if (keep > 0 && keep < n) {
    for (std::int64_t i = n - keep; i < n; ++i)
      if (conversation[static_cast<std::size_t>(i)]->role == EngineKit::ChatRole::user) {
        split = i;
        break;
      }
  }
  Plan out;
  std::set<UUID> kept;
  for (std::int64_t i = split; i < n; ++i) {
    out.kept.push_back(*conversation[static_cast<std::size_t>(i)]);
    kept.insert(conversation[static_cast<std::size_t>(i)]->id);
  }
  // Markers are never in the kept set, so they land in the older part.
  for (const auto* m : candidates)
    if (!kept.contains(m->id)) out.older.push_back(*m);
  return out;
}

bool hasOlderMessages(const std::vector<StoredMessage>& messages, const StoredMessage& current) {
  auto p = plan(messages, current, 2);
  if (!p) return false;
  // A plan whose older part holds only earlier summaries has nothing new to summarise.
  return std::any_of(p->older.begin(), p->older.end(), [](const StoredMessage& m) { return !isCompactionMarker(m); });
}

// Counts in characters: at the four per token assumed by estimatedTokens, the limit is half the
// budget. User messages and markers may use the full excerpt length; the rest share what remains.
std::string transcript(const std::vector<StoredMessage>& messages, std::int64_t budget) {
  const std::int64_t limit = std::max<std::int64_t>(800, 2 * budget);
  const auto excerpt = static_cast<std::int64_t>(excerptLength);

  // The 20 added per message covers the longest label, "[earlier summary] " with 18 characters,
  // plus the ellipsis and the line break.
  std::int64_t fixed = 0;
  std::int64_t others = 0;
  for (const auto& m : messages) {
    if (m.role == EngineKit::ChatRole::user || isCompactionMarker(m))
      fixed += std::min(characterCount(TU::trimmed(m.content)), excerpt) + 20;
    else
      ++others;
  }
  // With a limit of 8000, 2000 fixed and ten other messages, each gets 600 - 20 = 580 characters.
  // The lower bound of 120 holds even when nothing remains, so the sum can exceed the limit; the
  // loop below then drops the oldest lines.
  const std::int64_t share =
      std::clamp<std::int64_t>((limit - fixed) / std::max<std::int64_t>(1, others) - 20, 120, 800);

  std::vector<std::string> markerLines;
  std::int64_t used = 0;
  // Markers go in first and without a limit check, as they stand for conversation that is found
  // nowhere else in the transcript.
  for (const auto& m : messages) {
    if (!isCompactionMarker(m)) continue;
    markerLines.push_back("[earlier summary] " + cut(TU::trimmed(m.content), excerpt));
    used += characterCount(markerLines.back()) + 1;
  }

  std::vector<const StoredMessage*> conversation;
  for (const auto& m : messages)
    if (!isCompactionMarker(m)) conversation.push_back(&m);
  std::vector<std::string> taken;  // newest first
  std::int64_t left = 0;
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    const StoredMessage& m = **it;
    const std::int64_t cap = m.role == EngineKit::ChatRole::user ? excerpt : share;
    std::string line = "[" + std::string(roleName(m.role)) + "] " + cut(TU::trimmed(m.content), cap);
    const std::int64_t length = characterCount(line);
    // The newest message is taken even if it alone exceeds the limit, so the conversation is not
    // left without a line. left counts this message and those before it: with ten messages and six
    // taken, it is 4.
    if (used + length > limit && !taken.empty()) {
      left = static_cast<std::int64_t>(conversation.rend() - it);
      break;
    }
    used += length + 1;
    taken.push_back(std::move(line));
  }

  std::string text;
  if (left > 0) text = "(" + std::to_string(left) + " older messages are left out.)\n";
  bool first = true;
  auto append = [&](const std::string& line) {
    if (!first) text += '\n';
    first = false;
    text += line;
  };
  for (const auto& line : markerLines) append(line);
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) append(*it);
  return text;
}

EngineKit::ChatRequest summaryRequest(std::string model, const std::vector<StoredMessage>& older,
                                      std::int64_t contextTokens) {
  std::vector<EngineKit::ChatMessage> messages;
  messages.emplace_back(EngineKit::ChatRole::system, std::string(summarySystemPrompt));
  messages.emplace_back(EngineKit::ChatRole::user, std::string(summaryInstruction) + transcript(older, contextTokens));
  // The steps meet at their borders: 480 / 5 is 96 and 2000 / 5 would be 400. A context of 1000
  // allows 200.
  const std::int64_t maxTokens = contextTokens < 480 ? 96 : contextTokens < 2000 ? contextTokens / 5 : 400;
  return SmallModelJob::request(model, std::move(messages), 0.2, maxTokens);
}

std::string strippingThinking(std::string_view text) {
  return std::string(TU::trimmed(OrvaneCore::withoutReasoning(text)));
}

// The prefix must stay at the very start, where isCompactionMarker tests for it.
std::string markerText(std::string_view summary, std::int64_t count) {
  return std::string(markerPrefix) + std::to_string(count) + " earlier messages]\n\n" + strippingThinking(summary);
}

std::string excerptsText(const std::vector<StoredMessage>& older, std::int64_t contextTokens) {
  // A context of 8000 gives a budget of 2000 and so about 4000 characters; for the small budget of
  // 200, transcript raises its limit to 800.
  const std::int64_t budget = contextTokens < 800 ? 200 : contextTokens / 4;
  return markerText(std::string(excerptsHeading) + "\n" + transcript(older, budget),
                    static_cast<std::int64_t>(older.size()));
}

std::string summarisingNotice(std::int64_t count, bool ahead) {
  return std::string(ahead ? "This chat has nearly filled the model's memory. Summarising "
                           : "This chat no longer fits the model's memory. Summarising ") +
         std::to_string(count) + " earlier messages\u2026";
}

std::string excerptsNotice(std::int64_t count) {
  return "This chat no longer fit the model's memory and no summary could be written, so the oldest " +
         std::to_string(count) + " messages are now sent only in short excerpts. They are still shown here.";
}

std::string tooLongNotice(std::int64_t contextTokens) {
  std::string text = "This message doesn't fit in the model's context";
  // The size is mentioned only when it is known, that is, at least 1.
  if (contextTokens >= 1) text += " (" + groupedNumber(contextTokens, userLocaleName()) + " tokens)";
  return text + ", even with the earlier conversation left out. Shorten it, or reload the model with a larger context.";
}

std::string groupedNumber(std::int64_t number, const std::string& localeName) {
  // The names "C" and "POSIX" carry no regional format, so they use the root locale, as an empty
  // name does.
  const icu::Locale locale = localeName.empty() || localeName == "C" || localeName == "POSIX"
                                 ? icu::Locale::getRoot()
                                 : icu::Locale(localeName.c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, status));
  // Falls back to plain digits, so a notice can be shown even without ICU's locale data.
  if (U_FAILURE(status) || !format) return std::to_string(number);
  format->setGroupingUsed(true);
  icu::UnicodeString formatted;
  format->format(static_cast<int64_t>(number), formatted);
  std::string out;
  formatted.toUTF8String(out);
  return out;
}

}  // namespace ChatKit::ChatOverflow
