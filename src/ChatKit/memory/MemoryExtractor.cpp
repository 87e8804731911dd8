/*
 * Reads what a user wrote in a thread since the last pass and turns it into stored notes. Text
 * flows from userText into request, the streamed answer into parse, and each resulting candidate
 * through MemoryDedupe::decide into the memory store. A per-thread cursor, kept in the memory
 * store, marks how far messages have been read; it moves when a pass finishes or finds no user
 * text to read, so a failed pass can be repeated over the same messages. The helpers before
 * extract touch no store.
 */
#include <ChatKit/memory/MemoryExtractor.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include <conc/CancellationToken.hpp>
#include <EngineKit/ChatEngine.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/richtext/ReasoningBlocks.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <jsontext/Parse.hpp>

namespace ChatKit::MemoryExtractor {
namespace {

namespace TU = OrvaneCore::TextUnits;
using OrvaneCore::JSON;

// These limits count characters, not bytes. The first applies to a single message, the second to
// the messages of one pass together.
constexpr std::size_t messageCharacters = 1'500;
constexpr std::size_t userTextCharacters = 6'000;
constexpr std::size_t minCandidateCharacters = 8;
constexpr std::size_t maxCandidates = 8;

// Matched anywhere inside a lowercased sentence, so an entry with a capital letter would not
// match.
constexpr std::string_view junkPhrases[] = {
    "not specified", "not mentioned",      "unspecified",     "did not say",     "didn't say",
    "does not say",  "not provided",       "not given",       "not stated",      "were not shared",
    "no details",    "is asking",          "wants to know",   "is looking for",  "is curious",
    "is wondering",  "would like to know", "needs help with", "wants help with", "wants to learn how",
};

struct Example {
  const char* message;
  std::vector<std::pair<const char*, const char*>> items;  // kind, text
};

// The entries with an empty list show the model that a plain question yields no notes, even one
// that asks about the user, such as the city they live in.
const std::vector<Example>& exampleTable() {
  static const std::vector<Example> table = {
      {"I'm a teacher in Bristol and I mostly code in Go. How do I read a file?",
       {{"profile", "The user is a teacher."},
        {"profile", "The user lives in Bristol."},
        {"profile", "The user mostly codes in Go."}}},
      {"How many legs does a spider have?", {}},
      {"My son Tom is lactose intolerant. What can I bake for him?",
       {{"profile", "The user has a son called Tom."}, {"profile", "The user's son Tom is lactose intolerant."}}},
      {"How do I sort a dictionary by value in Python?", {}},
      {"What's the tallest mountain in Japan?", {}},
      {"We're moving to Denver in March and I'll be working remotely for Stripe. Any tips for the first week?",
       {{"fact", "The user is moving to Denver in March."}, {"profile", "The user works remotely for Stripe."}}},
      {"Write a haiku about autumn.", {}},
      {"Which city do I live in, and what's my dog called?", {}},
      {"Our API runs on Node 20 with Redis 7. Why would a key expire early?",
       {{"profile", "The user's API runs on Node 20."}, {"profile", "The user uses Redis 7."}}},
      {"Please always give me metric units, I find miles confusing. How far is a marathon?",
       {{"profile", "The user prefers metric units."}}},
      {"Our team tracks bugs in Jira and our mobile app is built with Flutter. How do I write a good bug report?",
       {{"profile", "The user's team tracks bugs in Jira."},
        {"profile", "The user's mobile app is built with Flutter."}}},
  };
  return table;
}

// Reports through taken how many characters were kept, so userText can add up its budget without
// splitting the piece again. The cut falls at the end of a whole character.
std::string firstCharacters(std::string_view text, std::size_t count, std::size_t& taken) {
  auto chars = TU::characters(text);
  taken = std::min(count, chars.size());
  if (taken == chars.size()) return std::string(text);
  const auto& last = chars[taken - 1];
  return std::string(text.substr(0, static_cast<std::size_t>(last.data() + last.size() - text.data())));
}

// Parses a span as JSON; nothing on a syntax error.
std::optional<JSON> parseSpan(std::string_view text, char open, char close) {
  // Takes the widest span, from the first opening to the last closing sign, so prose or a code
  // fence around the JSON does not matter as long as it holds none of these signs.
  auto first = text.find(open);
  auto last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  auto parsed = jsontext::parseOrderedOrDiscarded(text.substr(first, last - first + 1));
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The array is tried first, which also finds a list wrapped in an object with no other brackets.
// For {"a":[1],"b":[2]} the bracket span is not valid JSON, so the object is parsed and its array
// under "a" is taken.
std::optional<std::vector<JSON>> jsonArray(std::string_view text) {
  if (auto parsed = parseSpan(text, '[', ']'); parsed && parsed->is_array())
    return std::vector<JSON>(parsed->begin(), parsed->end());
  if (auto parsed = parseSpan(text, '{', '}'); parsed && parsed->is_object()) {
    std::vector<std::string> keys;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
    // Sorting makes the choice depend on the key names and not on the order in which the model
    // wrote them.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys)
      if ((*parsed)[key].is_array()) return std::vector<JSON>((*parsed)[key].begin(), (*parsed)[key].end());
  }
  return std::nullopt;
}

Date nowDate() { return std::chrono::system_clock::now(); }

}  // namespace

const std::string_view instructions =
    "List what the user says about themselves that is worth remembering next time: name, job, city, family, pets, "
    "health and diet, the tools, languages and versions they or their team use, how they like answers, and plans. "
    "The user's messages come next. Never list what they are asking about, general knowledge or guesses. Each fact "
    "is one short sentence starting with \"The user\". Kind is \"profile\" for lasting facts about the person, "
    "\"fact\" for other details and \"episode\" for an event. Reply with only a JSON array; [] when they said nothing "
    "about themselves.";

// Built once from the table. Each answer is serialized as JSON, so the model sees the very format
// that parse reads back.
const std::vector<std::pair<std::string, std::string>>& examples() {
  static const std::vector<std::pair<std::string, std::string>> pairs = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& example : exampleTable()) {
      JSON answer = JSON::array();
      for (const auto& [kind, text] : example.items) answer.push_back(JSON{{"kind", kind}, {"text", text}});
      out.emplace_back(example.message, answer.dump());
    }
    return out;
  }();
  return pairs;
}

// The property names and kinds have to stay in step with the examples and with what parse looks
// up. Since a request can also go out without the schema, parse accepts looser shapes than this
// one.
EngineKit::JSONValue schema() {
  using EngineKit::JSONValue;
  return JSONValue::object({
      {"type", "array"},
      {"items",
       JSONValue::object({
           {"type", "object"},
           {"properties", JSONValue::object({
                              {"kind", JSONValue::object({{"type", "string"},
                                                          {"enum", JSONValue::array({"profile", "fact", "episode"})}})},
                              {"text", JSONValue::object({{"type", "string"}})},
                          })},
           {"required", JSONValue::array({"kind", "text"})},
           {"additionalProperties", false},
       })},
  });
}

std::optional<std::string> userText(const std::vector<StoredMessage>& messages, std::int64_t cursor) {
  std::vector<const StoredMessage*> kept;
  for (const auto& m : messages)
    if (m.seq > cursor && !m.archivedAt && m.role == EngineKit::ChatRole::user && !m.content.empty())
      kept.push_back(&m);
  if (kept.empty()) return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t total = 0;
  // Walks from the newest message back. The newest piece is always taken; the first one that would
  // exceed the budget ends the walk, even if an older, shorter one would fit. Four pieces of 1,500
  // characters make exactly 6,000 and are kept, a fifth is not.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::size_t count = 0;
    auto piece = firstCharacters((*it)->content, messageCharacters, count);
    if (!pieces.empty() && total + count > userTextCharacters) break;
    pieces.push_back(std::move(piece));
    total += count;
  }
  std::string out;
  // The pieces were gathered newest first, so they are joined in reverse to give the model the
  // original order. The blank lines between them are not counted in the budget.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!out.empty()) out += "\n\n";
    out += *it;
  }
  return out;
}

EngineKit::ChatRequest request(const std::string& model, const std::string& text, bool useSchema) {
  using EngineKit::ChatMessage;
  using EngineKit::ChatRole;
  std::vector<ChatMessage> messages{ChatMessage(ChatRole::system, std::string(instructions))};
  // The examples are sent as earlier turns of the conversation, which is why the real text has to
  // be the last message: it is the one the model answers.
  for (const auto& [message, answer] : examples()) {
    messages.emplace_back(ChatRole::user, message);
    messages.emplace_back(ChatRole::assistant, answer);
  }
  messages.emplace_back(ChatRole::user, text);
  std::optional<EngineKit::ChatResponseFormat> format;
  if (useSchema) format = EngineKit::ChatResponseFormat::jsonSchema("memories", schema(), true);
  std::map<std::string, EngineKit::JSONValue> kwargs{{"enable_thinking", EngineKit::JSONValue(false)}};
  return EngineKit::ChatRequest(model, std::move(messages), 0.1, std::nullopt, 400, std::nullopt, std::nullopt,
                                std::move(format), std::nullopt, std::move(kwargs));
}

// A sentence has to mention "user" somewhere, as the prompt asks for, and contain none of the
// phrases that mark a missing answer or a mere question.
bool isUnusable(std::string_view text) {
  auto lower = TU::lowercased(text);
  if (lower.find("user") == std::string::npos) return true;
  for (auto phrase : junkPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::vector<Candidate> parse(std::string_view answer) {
  // Reasoning is removed before the search, since a bracket inside it would widen the span and
  // spoil the parse. An empty array is a valid answer and gives no candidates; only a missing one
  // raises.
  auto array = jsonArray(OrvaneCore::withoutReasoning(answer));
  if (!array) throw ParseError();
  std::vector<Candidate> out;
  std::vector<std::string> seen;
  for (const auto& element : *array) {
    std::optional<std::string> kindText;
    const JSON* value = &element;
    // An element may be an object or a bare string. In an object "text" goes before "fact"; when
    // "text" is there but is not a string, the element is skipped without trying "fact".
    if (element.is_object()) {
      if (auto k = element.find("kind"); k != element.end() && k->is_string()) kindText = k->get<std::string>();
      if (auto t = element.find("text"); t != element.end())
        value = &*t;
      else if (auto f = element.find("fact"); f != element.end())
        value = &*f;
      else
        continue;
    }
    if (!value->is_string()) continue;
    auto text = MemoryStore::cleanText(value->get<std::string>());
    auto length = TU::characters(text).size();
    // Length is measured on the cleaned text, the form that would be stored.
    if (length < minCandidateCharacters || length > MemoryStore::maxTextLength || isUnusable(text)) continue;
    // Sentences that differ only in case count as one, and the first keeps its spelling and kind.
    auto lower = TU::lowercased(text);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    // A missing or unknown kind does not cost the sentence its place; it is kept as a plain fact.
    MemoryKind kind = MemoryKind::fact;
    if (kindText)
      if (auto k = memoryKindFromRaw(TU::lowercased(*kindText))) kind = *k;
    out.push_back(Candidate{kind, std::move(text)});
    // Only accepted candidates count towards the limit, so rejected elements at the start do not
    // crowd out later ones.
    if (out.size() == maxCandidates) break;
  }
  return out;
}

// The stores and the engine are held by reference across suspensions, so they have to outlive the
// task; the model name and the embedder are the task's own copies.
conc::Task<Outcome> extract(UUID threadID, ChatStore& chats, MemoryStore& memories, const EngineKit::ChatEngine& engine,
                            std::string model, std::optional<MemoryEmbedder> embedder, MemoryScope scope,
                            bool useSchema) {
  auto thread = chats.thread(threadID);
  if (!thread || !chats.historyEnabled() || thread->isPrivate) co_return Outcome::skippedPass();
  auto messages = chats.messages(threadID);
  auto cursor = memories.cursor(threadID);
  if (messages.empty() || cursor >= messages.back().seq) co_return Outcome::skippedPass();
  // Fixed before the stream starts, so a message that arrives while the model answers lies past
  // the new cursor and is left for the next pass. Taking it from the last message relies on the
  // list being in ascending order of seq.
  const auto lastSeq = messages.back().seq;
  auto text = userText(messages, cursor);
  if (!text) {
    // The new messages hold no user text, for instance replies only, so the cursor moves past them
    // and the next pass does not look at them again.
    memories.setCursor(threadID, lastSeq, nowDate());
    co_return Outcome::skippedPass();
  }

  std::vector<Candidate> candidates;
  std::exception_ptr failure;
  try {
    std::string answer;
    auto stream = engine.streamChat(request(model, *text, useSchema));
    while (auto chunk = co_await stream.next()) answer += chunk->content;
    candidates = parse(answer);
  } catch (const conc::CancellationError&) {
    // Passed on before the general handler can record it, so a cancelled pass is not counted as a
    // failure.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      memories.bump(MemoryStore::Counter::extractionFailures, 1);
    } catch (...) {
      // The failed pass's own error is the one worth reporting.
    }
    std::rethrow_exception(failure);
  }

  // Loaded after the answer is complete and kept up to date in the loop, so candidates are also
  // compared with those added or updated just before them in the same pass.
  auto known = memories.items(std::vector{scope});
  const std::optional<std::string> modelID = embedder ? std::optional(embedder->modelID) : std::nullopt;
  Outcome outcome;
  for (const auto& candidate : candidates) {
    std::optional<std::vector<float>> vector;
    // Stays empty when embedding fails; the decision then rests on words and numbers alone, and
    // the pass goes on.
    if (embedder) vector = co_await embedder->vector(candidate.text);
    auto decision = MemoryDedupe::decide(candidate.text, vector, known, modelID);
    if (std::holds_alternative<MemoryDedupe::Duplicate>(decision)) {
      ++outcome.duplicates;
    } else if (const auto* update = std::get_if<MemoryDedupe::Updates>(&decision)) {
      memories.updateText(update->id, candidate.text);
      // A vector exists only when there is an embedder, so the model identifier is set whenever
      // this runs.
      if (vector) memories.setEmbedding(update->id, *vector, *modelID);
      outcome.updated.push_back(update->id);
      for (auto& item : known) {
        if (item.id != update->id) continue;
        item.text = candidate.text;
        // Without a new vector the local copy drops its old one, which described the replaced text
        // and would mislead the comparison with later candidates.
        item.embedding = vector ? std::optional(MemoryVector::encode(*vector)) : std::nullopt;
        item.embeddingModel = vector ? modelID : std::nullopt;
      }
    } else {
      MemoryItem item(UUID::random(), scope, candidate.kind, candidate.text, threadID, nowDate(), std::nullopt, 0,
                      false, vector, modelID);
      // The item that the store returns is the one reported and compared from here on, not the one
      // built above.
      auto stored = memories.add(item);
      outcome.added.push_back(stored);
      known.push_back(std::move(stored));
    }
  }
  // Reached only after every candidate is handled. If a store call throws earlier, the cursor
  // stays and the messages are read again; a sentence already stored then comes out as a duplicate
  // when the model repeats it.
  memories.setCursor(threadID, lastSeq, nowDate());
  memories.bump(MemoryStore::Counter::extractions, 1);
  co_return outcome;
}

}  // namespace ChatKit::MemoryExtractor
