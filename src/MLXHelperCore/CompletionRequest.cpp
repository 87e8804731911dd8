/*
 * Decodes plain-prompt and tokenize requests and writes their replies. A request that asks for an
 * unsupported feature is refused during decoding with a DecodingError naming the member. Replies
 * are TextCompletion records, made per event by CompletionStreamEncoder::chunk or in one go by
 * whole, and then written by encode. Reasoning text is treated as ordinary text in both, since
 * this format has a single text member.
 */
#include "MLXHelperCore/CompletionRequest.hpp"

#include <chrono>

#include "MLXHelperCore/ChatCompletionRequest.hpp"
#include "MLXHelperCore/Identifiers.hpp"
#include "MLXHelperCore/JSONEncoder.hpp"

namespace MLXHelperCore {

namespace {

// Tool calls play no part here, unlike in chat replies: anything but a length stop is "stop".
std::string finishReason(const GenerationStats& s) { return s.stopReason == StopReason::length ? "length" : "stop"; }

}  // namespace

CompletionRequest CompletionRequest::decode(std::string_view body) { return decodeDocument(parseJSONDocument(body)); }

CompletionRequest CompletionRequest::decodeDocument(const Document& document) {
  KeyedReader r = KeyedReader::topLevel(document);
  CompletionRequest q;
  q.model = r.optionalString("model");

  const Document* prompt = r.find("prompt");
  if (prompt && prompt->is_string()) {
    q.prompt = prompt->get<std::string>();
  } else {
    // A list holding exactly one string is accepted in place of a string. A missing prompt,
    // another type or a list with a non-string, such as ["a", 1], fails the first check. An empty
    // list passes it, having no wrong element, and fails the size check.
    bool isStringList = prompt && prompt->is_array();
    if (isStringList)
      for (const auto& e : *prompt) isStringList = isStringList && e.is_string();
    // Also guards the dereferences below: isStringList is false when prompt was not found.
    if (!isStringList) throw DecodingError::dataCorrupted(r.pathFor("prompt"), "prompt must be a string");
    if (prompt->size() != 1)
      throw DecodingError::dataCorrupted(r.pathFor("prompt"),
                                         "prompt must be a single string; batched prompts are not supported");
    q.prompt = (*prompt)[0].get<std::string>();
  }

  q.sampling = SamplingOptions::decode(r);
  q.stream = r.optionalBool("stream");
  q.temperature = r.optionalDouble("temperature");
  q.topP = r.optionalDouble("top_p");
  q.maxTokens = r.optionalInt("max_tokens");
  q.stop = decodeStopList(r);

  // An explicit false is accepted, as it asks for nothing unsupported.
  if (r.optionalBool("echo").value_or(false))
    throw DecodingError::dataCorrupted(r.pathFor("echo"), "echo is not supported");
  // A "logprobs" that is not an integer (true, a string) is ignored.
  if (auto lp = r.find("logprobs"); lp && lp->is_number_integer()) {
    // Values above the signed 64-bit range are stored unsigned. Read as signed,
    // 9223372036854775808 would turn negative and slip through as not positive. Zero and negative
    // values are ignored.
    bool positive = lp->is_number_unsigned() ? lp->get<std::uint64_t>() > 0 : lp->get<std::int64_t>() > 0;
    if (positive) throw DecodingError::dataCorrupted(r.pathFor("logprobs"), "logprobs is not supported");
  }
  // Absent and 1 both mean a single reply; 0 is refused like 2.
  if (auto n = r.optionalInt("n"); n && *n != 1) throw DecodingError::dataCorrupted(r.pathFor("n"), "n must be 1");
  return q;
}

// Both optional members are written in every case, as null when absent, so a client finds the same
// keys in each choice.
void TextCompletion::Choice::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("index", index);
  w.member("text", text);
  w.key("logprobs");
  if (logprobs)
    w.value(*logprobs);
  else
    w.null();
  w.key("finish_reason");
  if (finishReason)
    w.value(*finishReason);
  else
    w.null();
  w.endObject();
}

void TextCompletion::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("id", id);
  w.member("object", object);
  w.member("created", created);
  w.member("model", model);
  w.key("choices");
  w.beginArray();
  for (const auto& c : choices) c.encode(w);
  w.endArray();
  // Unlike the members of a choice, absent usage and timings are left out entirely, as in the text
  // chunks of a stream.
  if (usage) {
    w.key("usage");
    usage->encode(w);
  }
  if (timings) {
    w.key("timings");
    timings->encode(w);
  }
  w.endObject();
}

std::string CompletionStreamEncoder::makeID() { return makeIdentifier("cmpl-"); }

// Keeps no state between events, hence const. Empty texts, progress and tool calls give no chunk.
std::optional<TextCompletion> CompletionStreamEncoder::chunk(const GenerationEvent& event) const {
  TextCompletion c;
  c.id = id_;
  c.created = created_;
  c.model = model_;
  switch (event.kind()) {
    case GenerationEvent::Kind::content:
    case GenerationEvent::Kind::reasoning: {
      const std::string& text = event.kind() == GenerationEvent::Kind::content
                                    ? std::get<GenerationEvent::Content>(event.payload).text
                                    : std::get<GenerationEvent::Reasoning>(event.payload).text;
      if (text.empty()) return std::nullopt;
      c.choices.push_back({0, text, std::nullopt, std::nullopt});
      return c;
    }
    case GenerationEvent::Kind::finished: {
      const auto& s = std::get<GenerationStats>(event.payload);
      // The closing chunk has empty text and is the only one with a finish reason, usage and
      // timings.
      c.choices.push_back({0, "", std::nullopt, finishReason(s)});
      c.usage = s.usage();
      c.timings = s.timings();
      return c;
    }
    default: return std::nullopt;
  }
}

// Concatenates content and reasoning in event order, skipping progress and tool calls. If several
// finished events occur, the last one counts.
TextCompletion CompletionStreamEncoder::whole(const std::vector<GenerationEvent>& events, const std::string& model) {
  std::string text;
  std::optional<GenerationStats> stats;
  for (const auto& e : events) {
    switch (e.kind()) {
      case GenerationEvent::Kind::content: text += std::get<GenerationEvent::Content>(e.payload).text; break;
      case GenerationEvent::Kind::reasoning: text += std::get<GenerationEvent::Reasoning>(e.payload).text; break;
      case GenerationEvent::Kind::finished: stats = std::get<GenerationStats>(e.payload); break;
      default: break;
    }
  }
  TextCompletion c;
  c.id = makeID();
  c.created =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  c.model = model;
  // Default stats stand in when no finished event is present, so the reply still has a finish
  // reason, usage and timings.
  GenerationStats s = stats.value_or(GenerationStats{});
  c.choices.push_back({0, std::move(text), std::nullopt, finishReason(s)});
  c.usage = s.usage();
  c.timings = s.timings();
  return c;
}

TokenizeRequest TokenizeRequest::decode(std::string_view body) { return decodeDocument(parseJSONDocument(body)); }

// content is mandatory. An absent add_special stays unset, so whoever uses the request can tell it
// from false.
TokenizeRequest TokenizeRequest::decodeDocument(const Document& document) {
  KeyedReader r = KeyedReader::topLevel(document);
  TokenizeRequest q;
  q.content = r.requiredString("content");
  q.addSpecial = r.optionalBool("add_special");
  return q;
}

// The tokens member is written even for an empty list, giving an empty array.
void TokenizeResponse::encode(JSONWriter& w) const {
  w.beginObject();
  w.key("tokens");
  w.beginArray();
  for (auto t : tokens) w.value(t);
  w.endArray();
  w.endObject();
}

}  // namespace MLXHelperCore
