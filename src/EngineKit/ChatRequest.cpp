/*
 * Writes chat requests and messages as JSON trees, reads messages back, and hashes the records.
 * Each writer passes camel-case member names to the encoder, which spells them for the wire;
 * engineRequestBody then orders the finished tree and turns it into text. The readers ask for
 * members by the same camel-case names, so the decoder's key style has to match the encoder's. A
 * message's content is either plain text or a list of parts, and writing and reading both choose
 * between the two forms.
 */
#include "EngineKit/ChatRequest.hpp"

#include "EngineKit/EngineJSON.hpp"
#include "EngineKit/Hashing.hpp"

#include <OrvaneCore/coding/JSONSortedKeys.hpp>
#include <textcoding/Base64.hpp>

#include <optional>
#include <utility>

namespace EngineKit {

using OrvaneCore::JSON;
using OrvaneCore::JSONDecoder;
using OrvaneCore::JSONEncoder;

namespace {

// Image parts are passed over without leaving a gap: text "a", an image and text "b" give "a", a
// line feed, "b".
std::string joinedText(const std::vector<ChatContentPart>& parts) {
  std::string out;
  // A flag, not a test for empty output, decides on the separator, so an empty first text still
  // gets its line feed.
  bool first = true;
  for (const auto& p : parts) {
    if (p.kind != ChatContentPart::Kind::text) continue;
    if (!first) out.push_back('\n');
    out += p.value;
    first = false;
  }
  return out;
}

// Optional doubles go through finiteNumber because JSON has no form for NaN or infinity; an absent
// value adds no key.
void putNumber(JSON& object, const JSONEncoder& e, std::string_view name, const std::optional<double>& v) {
  if (v) e.put(object, name, finiteNumber(*v));
}

}  // namespace

// The picture travels inside the URL string itself, taking 4 characters for each 3 bytes of data.
ChatContentPart ChatContentPart::image(const std::vector<std::uint8_t>& data, const std::string& mimeType) {
  return imageURL("data:" + mimeType + ";base64," + textcoding::base64Encode(data));
}

// Members are initialised in the order they are declared, content before parts, so the text is
// joined while the argument still holds the parts. Declaring parts first would join a moved-from
// list.
ChatMessage::ChatMessage(ChatRole role, std::vector<ChatContentPart> parts)
    : role(role), content(joinedText(parts)), parts(std::move(parts)) {}

std::size_t ChatMessage::imageCount() const {
  if (!parts) return 0;
  std::size_t n = 0;
  for (const auto& p : *parts) n += p.kind == ChatContentPart::Kind::imageURL ? 1 : 0;
  return n;
}

// The keys are literal wire names held in a JSONValue, so they come out the same under any
// encoder. Only the jsonSchema form uses name, schema and strict.
JSONValue ChatResponseFormat::jsonValue() const {
  switch (kind) {
    case Kind::text: return JSONValue::object({{"type", "text"}});
    case Kind::jsonObject: return JSONValue::object({{"type", "json_object"}});
    case Kind::jsonSchema:
      return JSONValue::object({
          {"type", "json_schema"},
          {"json_schema", JSONValue::object({{"name", name}, {"schema", schema}, {"strict", strict}})},
      });
  }
  // Reached only if kind holds a value that is none of the enumerators.
  return {};
}

// Sets streamOptions, which the default constructor leaves absent, so a request built here asks
// for usage without further steps.
ChatRequest::ChatRequest(std::string model, std::vector<ChatMessage> messages, std::optional<double> temperature,
                         std::optional<double> topP, std::optional<std::int64_t> maxTokens,
                         std::optional<std::vector<std::string>> stop, std::optional<std::vector<JSONValue>> tools,
                         std::optional<ChatResponseFormat> responseFormat, std::optional<std::string> reasoningEffort,
                         std::optional<std::map<std::string, JSONValue>> chatTemplateKwargs)
    : model(std::move(model)),
      messages(std::move(messages)),
      stream(true),
      streamOptions(StreamOptions{true}),
      temperature(temperature),
      topP(topP),
      maxTokens(maxTokens),
      stop(std::move(stop)),
      tools(std::move(tools)),
      responseFormat(std::move(responseFormat)),
      reasoningEffort(std::move(reasoningEffort)),
      chatTemplateKwargs(std::move(chatTemplateKwargs)) {}

// ---- writing

JSON toJSON(const ChatRequest::StreamOptions& o, const JSONEncoder& e) {
  JSON j = JSON::object();
  e.put(j, "includeUsage", o.includeUsage);
  return j;
}

JSON toJSON(const ChatResponseFormat& f, const JSONEncoder& e) { return toJSON(f.jsonValue(), e); }

// Names are given in camel case, so "maxTokens" becomes max_tokens under the snake-case encoder.
// The order of the puts has no bearing on engineRequestBody, which sorts these keys afterwards.
JSON toJSON(const ChatRequest& r, const JSONEncoder& e) {
  JSON j = JSON::object();
  e.put(j, "model", r.model);
  e.put(j, "messages", r.messages);
  e.put(j, "stream", r.stream);
  e.put(j, "streamOptions", r.streamOptions);
  putNumber(j, e, "temperature", r.temperature);
  putNumber(j, e, "topP", r.topP);
  e.put(j, "maxTokens", r.maxTokens);
  e.put(j, "stop", r.stop);
  e.put(j, "tools", r.tools);
  e.put(j, "responseFormat", r.responseFormat);
  e.put(j, "reasoningEffort", r.reasoningEffort);
  e.put(j, "chatTemplateKwargs", r.chatTemplateKwargs);
  e.put(j, "parallelToolCalls", r.parallelToolCalls);
  e.put(j, "grammar", r.grammar);
  e.put(j, "returnProgress", r.returnProgress);
  e.put(j, "topK", r.topK);
  putNumber(j, e, "minP", r.minP);
  putNumber(j, e, "presencePenalty", r.presencePenalty);
  putNumber(j, e, "repeatPenalty", r.repeatPenalty);
  e.put(j, "thinkingBudgetTokens", r.thinkingBudgetTokens);
  e.put(j, "reasoningBudgetMessage", r.reasoningBudgetMessage);
  return j;
}

namespace {

// The node at `path` through objects, or null when a step is missing.
JSON* nodeAt(JSON& tree, const std::vector<std::string>& path) {
  // The result points into the tree itself: writing through it changes the tree, and it must not
  // be kept once an enclosing object changes.
  JSON* node = &tree;
  for (const auto& key : path) {
    if (!node->is_object()) return nullptr;
    auto found = node->find(key);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

}  // namespace

// In the paths below, the first step is spelled by the encoder, while "json_schema" and "schema"
// are literal because ChatResponseFormat::jsonValue writes them unconverted. A text or jsonObject
// format has no such member, so its path finds nothing and nothing is set aside.
std::string engineRequestBody(const ChatRequest& r) {
  JSONEncoder encoder = OrvaneCore::makeSnakeCaseJSONEncoder();
  JSON tree = toJSON(r, encoder);
  // The caller's values are taken out, the rest is sorted, and they go back
  // under their keys. Template arguments come from a sorted map, so their
  // own keys are already in order.
  const std::vector<std::string> paths[] = {
      {encoder.key("tools")},
      {encoder.key("responseFormat"), "json_schema", "schema"},
      {encoder.key("chatTemplateKwargs")},
  };
  // Runs parallel to paths: entry i belongs to path i and is empty when that path found no node,
  // so an entry must be pushed even then.
  std::vector<std::optional<JSON>> kept;
  for (const auto& path : paths) {
    JSON* node = nodeAt(tree, path);
    // The null left behind keeps the key in the tree, so sorting gives it its place and the second
    // nodeAt call can find it. Erasing the member instead would make that call return null.
    kept.push_back(node ? std::optional<JSON>(std::exchange(*node, nullptr)) : std::nullopt);
  }
  JSON sorted = OrvaneCore::sortedKeysTree(tree);
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i]) *nodeAt(sorted, paths[i]) = std::move(*kept[i]);
  // Sorting at this stage would also reorder the caller's values just put back: a tool written
  // with "type" before "function" has to stay that way.
  encoder.sortedKeys = false;
  return encoder.text(sorted);
}

// A parts list that is present but empty still wins and is written as an empty array, not as the
// content string.
JSON toJSON(const ChatMessage& m, const JSONEncoder& e) {
  JSON j = JSON::object();
  e.put(j, "role", m.role);
  // Parts, when present, stand for the content; the joined text is not sent.
  if (m.parts)
    e.put(j, "content", *m.parts);
  else
    e.put(j, "content", m.content);
  e.put(j, "toolCalls", m.toolCalls);
  e.put(j, "toolCallId", m.toolCallID);
  e.put(j, "name", m.name);
  return j;
}

JSON toJSON(const ChatContentPart& p, const JSONEncoder& e) {
  JSON j = JSON::object();
  if (p.kind == ChatContentPart::Kind::text) {
    e.put(j, "type", std::string("text"));
    e.put(j, "text", p.value);
  } else {
    e.put(j, "type", std::string("image_url"));
    JSON url = JSON::object();
    e.put(url, "url", p.value);
    // The key follows the encoder's style, while the type value "image_url" above is fixed text
    // under any encoder.
    j[e.key("imageUrl")] = std::move(url);
  }
  return j;
}

// The arguments stay a string holding JSON text, so they are written as a quoted, escaped string
// and not as a nested object.
JSON toJSON(const ChatToolCall& c, const JSONEncoder& e) {
  JSON j = JSON::object();
  e.put(j, "id", c.id);
  e.put(j, "type", c.type);
  JSON f = JSON::object();
  e.put(f, "name", c.function.name);
  e.put(f, "arguments", c.function.arguments);
  j[e.key("function")] = std::move(f);
  return j;
}

// ---- reading

void fromJSON(const JSON& j, const JSONDecoder& d, ChatMessage& m) {
  // Starting from a fresh message matters when m is reused: the plain-string branch never assigns
  // parts, so old ones would otherwise survive.
  m = ChatMessage();
  m.role = requiredMember<ChatRole>(d, j, "role");
  // Content is an array of parts or a plain string. A failed parts read is
  // dropped; the string read's error is the one reported.
  std::optional<std::vector<ChatContentPart>> parts;
  try {
    parts = requiredMember<std::vector<ChatContentPart>>(d, j, "content");
  } catch (const DecodingError&) {}
  if (parts) {
    // Content is joined before the parts are moved away, which keeps the rule that it mirrors the
    // text parts.
    m.content = joinedText(*parts);
    m.parts = std::move(parts);
  } else {
    // Absent content becomes an empty string, so a message that carries only tool calls can still
    // be read.
    m.content = optionalMember<std::string>(d, j, "content").value_or("");
  }
  m.toolCalls = optionalMember<std::vector<ChatToolCall>>(d, j, "toolCalls");
  m.toolCallID = optionalMember<std::string>(d, j, "toolCallId");
  m.name = optionalMember<std::string>(d, j, "name");
}

// The type is read first and decides which other member is required.
void fromJSON(const JSON& j, const JSONDecoder& d, ChatContentPart& p) {
  auto type = requiredMember<std::string>(d, j, "type");
  if (type == "text") {
    p = ChatContentPart::text(requiredMember<std::string>(d, j, "text"));
  } else if (type == "image_url") {
    // A missing member and a null one raise different errors. The key as found in the input, not
    // the name asked for, goes into the error path, and url is read under that same key.
    auto [image, key] = lookupMember(d, j, "imageUrl");
    if (image == nullptr) throw DecodingError::keyNotFound(d.key("imageUrl"));
    if (image->is_null()) throw KeyedDecodingError(DecodingError::valueNotFound(d.key("imageUrl")), {std::string(key)});
    p = ChatContentPart::imageURL(atKey(key, [&] { return requiredMember<std::string>(d, *image, "url"); }));
  } else {
    // One unknown type fails the whole list of parts, after which the message reader above tries
    // the content as a string.
    throw KeyedDecodingError(DecodingError::dataCorrupted("Unsupported content part " + type), {"type"});
  }
}

void fromJSON(const JSON& j, const JSONDecoder& d, ChatToolCall::Function& f) {
  f.name = requiredMember<std::string>(d, j, "name");
  f.arguments = requiredMember<std::string>(d, j, "arguments");
}

// All three members are required here; the "function" default of type serves calls built in code,
// not calls that are read.
void fromJSON(const JSON& j, const JSONDecoder& d, ChatToolCall& c) {
  c.id = requiredMember<std::string>(d, j, "id");
  c.type = requiredMember<std::string>(d, j, "type");
  c.function = requiredMember<ChatToolCall::Function>(d, j, "function");
}

void fromJSON(const JSON& j, const JSONDecoder& d, ChatToolCallDelta::Function& f) {
  f.name = optionalMember<std::string>(d, j, "name");
  f.arguments = optionalMember<std::string>(d, j, "arguments");
}

// No member is required, since a later piece may bring only an index and more argument text. Every
// field is assigned, so a reused target keeps nothing from the piece before.
void fromJSON(const JSON& j, const JSONDecoder& d, ChatToolCallDelta& c) {
  c.index = optionalMember<std::int64_t>(d, j, "index");
  c.id = optionalMember<std::string>(d, j, "id");
  c.type = optionalMember<std::string>(d, j, "type");
  c.function = optionalMember<ChatToolCallDelta::Function>(d, j, "function");
}

}  // namespace EngineKit

using namespace EngineKit;

std::size_t std::hash<ChatContentPart>::operator()(const ChatContentPart& p) const {
  return hashFields(p.kind, p.value);
}
std::size_t std::hash<ChatToolCall>::operator()(const ChatToolCall& c) const {
  return hashFields(c.id, c.type, c.function.name, c.function.arguments);
}
std::size_t std::hash<ChatToolCallDelta>::operator()(const ChatToolCallDelta& c) const {
  // The leading 1 marks a function that is present, so one with neither name nor arguments is not
  // simply hashed as the 0 of an absent one.
  std::size_t f = c.function ? hashFields(1, c.function->name, c.function->arguments) : 0;
  return hashFields(c.index, c.id, c.type, f);
}
std::size_t std::hash<ChatMessage>::operator()(const ChatMessage& m) const {
  return hashFields(m.role, m.content, m.parts, m.toolCalls, m.toolCallID, m.name);
}
std::size_t std::hash<ChatResponseFormat>::operator()(const ChatResponseFormat& f) const {
  return hashFields(f.kind, f.name, f.schema, f.strict);
}
// Covers the same fields that operator== compares. StreamOptions has no hash of its own, so it is
// folded in by hand with a presence mark.
std::size_t std::hash<ChatRequest>::operator()(const ChatRequest& r) const {
  std::size_t streamOptions = r.streamOptions ? hashFields(1, r.streamOptions->includeUsage) : 0;
  return hashFields(r.model, r.messages, r.stream, streamOptions, r.temperature, r.topP, r.maxTokens, r.stop, r.tools,
                    r.responseFormat, r.reasoningEffort, r.chatTemplateKwargs, r.parallelToolCalls, r.grammar,
                    r.returnProgress, r.topK, r.minP, r.presencePenalty, r.repeatPenalty, r.thinkingBudgetTokens,
                    r.reasoningBudgetMessage);
}
