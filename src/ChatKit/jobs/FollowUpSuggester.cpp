/*
 * Asks a model for a few next questions after a reply and filters its answer down to usable lines.
 * suggest picks the last user message and the reply that ends the thread, sends them through
 * request, gathers the streamed text and gives it to parse. It makes no request when the end of
 * the thread is not a plain exchange. parse is strict: it drops what looks like a heading, a
 * placeholder or a repeat, and returns nothing rather than a single suggestion.
 */
#include <ChatKit/jobs/FollowUpSuggester.hpp>

#include <memory>
#include <set>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <OrvaneCore/richtext/ReasoningBlocks.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/jobs/SmallModelJob.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/turn/ChatOverflow.hpp>

namespace ChatKit::FollowUpSuggester {
namespace {

namespace TU = OrvaneCore::TextUnits;

constexpr std::u32string_view suggestionDecoration = U"\"'`*_\u201C\u201D\u2018\u2019\u00AB\u00BB";

// A leading "1." or "12)", or a dash, star, bullet or en dash, with the
// white space after it.
std::string withoutListMarker(std::string_view line) {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(R"(^(\d{1,2}[.)]|[-*\u2022\u2013])\s*)"), 0, status));
    return U_SUCCESS(status) ? std::move(p) : nullptr;
  }();
  if (!pattern) return std::string(line);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  // lookingAt matches only at the start of the text. "2) How?" matches up to index 3 and leaves
  // "How?", while "2024 plans" stays whole, because neither a dot nor a bracket follows its first
  // two digits.
  if (!matcher || U_FAILURE(status) || !matcher->lookingAt(status) || U_FAILURE(status)) return std::string(line);
  const int32_t end = matcher->end(status);
  if (U_FAILURE(status) || end == 0) return std::string(line);
  text.remove(0, end);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The prefixes must be lower case, since they are compared with a lowered line.
bool startsWithAny(std::string_view lower, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (lower.starts_with(p)) return true;
  return false;
}

}  // namespace

// The user's text is cut at its end but the reply at its start, so the prompt keeps the reply's
// last 1500 characters. The sample lines are written out for three, so they must change along with
// suggestionCount.
EngineKit::ChatRequest request(const std::string& model, std::string_view user, std::string_view reply) {
  const std::string count = std::to_string(suggestionCount);
  std::string prompt = "Below is the end of a conversation. Write " + count +
                       " short questions or requests the user might send next to go further into the topic, each "
                       "under 12 words, in the conversation's language. Write them as the user would type them to "
                       "the assistant: no thanks, no greetings, no replies the assistant would give.\n\nUser: " +
                       std::string(TU::leadingCharacters(user, promptUserCharacters)) +
                       "\n\nAssistant: " + SmallModelJob::trailingCharacters(reply, promptReplyCharacters) +
                       "\n\nReply with exactly " + count +
                       " lines and nothing else:\n1. <first>\n2. <second>\n3. <third>";
  return SmallModelJob::request(model, {EngineKit::ChatMessage(EngineKit::ChatRole::user, std::move(prompt))}, 0.5,
                                120);
}

std::vector<std::string> parse(std::string_view answer, std::string_view userText) {
  const std::string text = OrvaneCore::withoutReasoning(answer);
  // Starting the set with the user's own question makes the repeat check below skip it as well.
  std::set<std::string> seen{TU::lowercased(TU::trimmed(userText))};
  std::vector<std::string> out;
  for (const auto raw : TU::nonEmptyLines(text)) {
    // The marker has to go first: in 1. "Why?" the opening quote is at the edge only after "1. "
    // is removed.
    const std::string unmarked = withoutListMarker(TU::trimmed(raw));
    const std::string line = SmallModelJob::trimmed(unmarked, suggestionDecoration);
    // Skips headings that end in a colon and placeholders copied from the prompt, such as
    // "<first>".
    if (line.empty() || line.ends_with(':') || (line.starts_with('<') && line.ends_with('>'))) continue;
    const std::string lower = TU::lowercased(line);
    if (startsWithAny(lower, {"here are", "here's", "sure", "follow-up", "follow up"})) continue;
    if (TU::characterCount(line) > maxCharacters || SmallModelJob::words(line) > maxWords) continue;
    // Repeats are compared in lower case, but the line is kept as the model wrote it.
    if (!seen.insert(lower).second) continue;
    out.push_back(line);
    if (out.size() == suggestionCount) break;
  }
  if (out.size() < minSuggestions) return {};
  return out;
}

// Exactly ten seconds still passes. suggest does not consult this, so a caller that wants the
// limit measures the time itself.
bool isWithinTimeLimit(bool applies, std::chrono::nanoseconds elapsed) { return !applies || elapsed <= timeLimit; }

conc::Task<std::vector<std::string>> suggest(ChatStore& store, UUID threadID, const EngineKit::ChatEngine& engine,
                                             std::string model) {
  std::vector<StoredMessage> live;
  for (auto& m : store.messages(threadID))
    if (!m.compactedInto) live.push_back(std::move(m));

  // The size of `live` stands for "no user message"; counting down finds the last one first.
  std::size_t userAt = live.size();
  for (std::size_t i = live.size(); i-- > 0;)
    if (live[i].role == EngineKit::ChatRole::user) {
      userAt = i;
      break;
    }
  if (userAt == live.size()) co_return std::vector<std::string>{};

  // These pointers refer to elements of `live`, which must not grow or shrink from here on.
  std::vector<const StoredMessage*> after;
  for (std::size_t i = userAt + 1; i < live.size(); ++i)
    if (!ChatOverflow::isCompactionMarker(live[i])) after.push_back(&live[i]);
  if (after.empty()) co_return std::vector<std::string>{};
  const StoredMessage& reply = *after.back();
  if (reply.role != EngineKit::ChatRole::assistant || reply.content.empty()) co_return std::vector<std::string>{};
  // One tool step anywhere after the question is enough to stop, even when the last message is
  // plain text: user, tool call, tool result, answer gives no suggestions.
  for (const auto* m : after)
    if (m->role == EngineKit::ChatRole::tool || !m->toolCalls().empty()) co_return std::vector<std::string>{};

  const std::string userText = live[userAt].content;
  std::string answer;
  auto stream = engine.streamChat(request(model, userText, reply.content));
  while (auto chunk = co_await stream.next()) answer += chunk->content;
  // The question goes along a second time so that parse can drop a line that only repeats it.
  co_return parse(answer, userText);
}

}  // namespace ChatKit::FollowUpSuggester
