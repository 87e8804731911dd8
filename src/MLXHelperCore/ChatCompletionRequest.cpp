/*
 * Turns a chat completion body into a ChatCompletionRequest and answers later questions about it.
 * decodeDocument reads the top-level members and hands each message to decodeMessage, which in
 * turn decodes role, content and tool calls. Wrong structure throws DecodingError with the path of
 * the bad member. A content part that is well formed but unusable is noted in the message instead,
 * so a caller has to ask validationProblem after decoding and before generating. The remaining
 * methods only read the decoded request.
 */
#include "MLXHelperCore/ChatCompletionRequest.hpp"

#include <cmath>

#include "MLXHelperCore/RequestError.hpp"
#include "MLXHelperCore/TextCoding.hpp"

#include <textcoding/AsciiText.hpp>
#include <textcoding/Base64.hpp>

namespace MLXHelperCore {

namespace {

// Must keep the order of RequestMessage::Role: decodeRole casts an index in this table to the enum
// and roleText goes the other way. "tool" at index 3 is Role::tool.
constexpr std::string_view roleNames[] = {"system", "user", "assistant", "tool", "developer"};

// Matches the exact spelling, so "User" is rejected just like an unknown role.
RequestMessage::Role decodeRole(const KeyedReader& r) {
  std::string s = r.requiredString("role");
  for (std::size_t i = 0; i < std::size(roleNames); ++i)
    if (roleNames[i] == s) return static_cast<RequestMessage::Role>(i);
  throw DecodingError::dataCorrupted(r.pathFor("role"), "Cannot initialize Role from invalid String value " + s);
}

// One content part as sent: type, optional text, optional image URL.
struct ContentPart {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> imageURL;
};

ContentPart decodePart(const Document& v, const CodingPath& path) {
  KeyedReader r(v, path);
  ContentPart p;
  p.type = r.requiredString("type");
  p.text = r.optionalString("text");
  // A null image_url counts as absent. decodeContent then notes the missing URL on the message,
  // where a throw here would end the whole decoding.
  if (auto u = r.find("image_url"); u && !u->is_null()) {
    // A plain string is the URL itself; an object carries it in "url".
    if (u->is_string())
      p.imageURL = u->get<std::string>();
    else
      p.imageURL = r.requiredObject("image_url").requiredString("url");
  }
  return p;
}

// Accepts a string, null or nothing (content stays empty), or an array of parts. Any other shape
// throws.
void decodeContent(const KeyedReader& r, RequestMessage& m) {
  const Document* v = r.find("content");
  if (v && v->is_string()) {
    m.content = v->get<std::string>();
    return;
  }
  if (!v || v->is_null()) return;
  CodingPath path = r.pathFor("content");
  if (!v->is_array()) throw DecodingError::typeMismatch(path, ExpectedType::array);
  // All parts are decoded before any is interpreted, so a malformed later part throws before the
  // images of earlier ones are parsed.
  std::vector<ContentPart> parts;
  for (std::size_t i = 0; i < v->size(); ++i)
    parts.push_back(decodePart((*v)[i], appended(path, CodingKey::at(static_cast<std::int64_t>(i)))));

  // Keeps the first problem only; later ones are dropped, and validationProblem reports the one
  // kept here.
  auto note = [&](std::string problem) {
    if (!m.contentProblem) m.contentProblem = std::move(problem);
  };
  std::vector<std::string> texts;
  for (auto& p : parts) {
    if (p.type == "text") {
      // A text part without text adds nothing, not even a line break, whereas an empty text still
      // takes part in the join below.
      if (p.text) texts.push_back(std::move(*p.text));
    } else if (p.type == "image_url") {
      if (!p.imageURL) {
        note("image_url part is missing image_url.url");
        continue;
      }
      try {
        m.images.push_back(RequestImage::parse(*p.imageURL));
      } catch (const RequestError& e) {
        note(e.message());
      }
    } else {
      note("Unsupported content part type: " + p.type);
    }
  }
  // Joins the texts with line breaks between them: "a", "", "b" becomes "a\n\nb". Where the images
  // stood among the texts is not kept.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) m.content.push_back('\n');
    m.content += texts[i];
  }
}

// Earlier tool calls may carry their arguments as JSON text or as an object. Absent, null and
// empty text mean no arguments; a number, boolean or array sent directly throws.
JSON::Object decodeArguments(const KeyedReader& fn) {
  const Document* v = fn.find("arguments");
  if (!v || v->is_null()) return {};
  if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    if (text.empty()) return {};
    try {
      if (auto o = JSON::parse(text).objectValue()) return *o;
    } catch (const DecodingError&) {}
    // Reached by text that does not parse and by valid JSON that is not an object, such as "[1]".
    // Both count as no arguments, so a garbled earlier call does not reject the request.
    return {};
  }
  if (v->is_object()) return *JSON::fromDocument(*v, fn.pathFor("arguments")).objectValue();
  throw DecodingError::typeMismatch(fn.pathFor("arguments"), ExpectedType::object);
}

RequestToolCall decodeToolCall(const Document& v, const CodingPath& path) {
  KeyedReader r(v, path);
  RequestToolCall c;
  c.id = r.optionalString("id");
  KeyedReader fn = r.requiredObject("function");
  c.function.name = fn.requiredString("name");
  c.function.arguments = decodeArguments(fn);
  return c;
}

RequestMessage decodeMessage(const Document& v, const CodingPath& path) {
  KeyedReader r(v, path);
  RequestMessage m;
  m.role = decodeRole(r);
  decodeContent(r, m);
  // Absent and null leave toolCalls unset, while an empty array gives a present but empty list.
  if (auto tc = r.find("tool_calls"); tc && !tc->is_null()) {
    CodingPath p = r.pathFor("tool_calls");
    if (!tc->is_array()) throw DecodingError::typeMismatch(p, ExpectedType::array);
    std::vector<RequestToolCall> calls;
    for (std::size_t i = 0; i < tc->size(); ++i)
      calls.push_back(decodeToolCall((*tc)[i], appended(p, CodingKey::at(static_cast<std::int64_t>(i)))));
    m.toolCalls = std::move(calls);
  }
  m.toolCallID = r.optionalString("tool_call_id");
  m.name = r.optionalString("name");
  return m;
}

// Sets name, schema and strict for json_schema only. Any type other than the three known ones
// throws.
ResponseFormat decodeResponseFormat(const KeyedReader& r) {
  std::string type = r.requiredString("type");
  ResponseFormat f;
  if (type == "text") {
    f.kind = ResponseFormat::Kind::text;
  } else if (type == "json_object") {
    f.kind = ResponseFormat::Kind::jsonObject;
  } else if (type == "json_schema") {
    std::optional<KeyedReader> schemaFormat = r.optionalObject("json_schema");
    std::optional<JSON> schema;
    if (schemaFormat) {
      f.name = schemaFormat->optionalString("name");
      if (auto s = schemaFormat->find("schema"); s && !s->is_null())
        schema = JSON::fromDocument(*s, schemaFormat->pathFor("schema"));
      f.strict = schemaFormat->optionalBool("strict");
    }
    // One check covers a missing json_schema object, a missing schema and a null schema, which
    // keeps the promise that a jsonSchema format has its schema.
    if (!schema)
      throw DecodingError::dataCorrupted(r.pathFor("json_schema"),
                                         "response_format json_schema needs a JSON schema in json_schema.schema");
    f.kind = ResponseFormat::Kind::jsonSchema;
    f.schema = std::move(schema);
  } else {
    throw DecodingError::dataCorrupted(r.pathFor("type"),
                                       "response_format type must be text, json_object or json_schema, not " + type);
  }
  return f;
}

}  // namespace

std::string_view RequestMessage::roleText(Role r) { return roleNames[static_cast<std::size_t>(r)]; }

RequestImage RequestImage::parse(std::string_view url) {
  // The prefix may be in any letter case. substr shortens itself for a URL under five characters,
  // which then fails the comparison.
  if (textcoding::asciiLowercased(url.substr(0, 5)) != "data:")
    throw RequestError::invalid(
        "image_url must be a data: URL (base64-encoded image); http, https and file URLs are not supported");
  // The first comma ends the header, so further commas belong to the payload.
  auto comma = url.find(',');
  if (comma == std::string_view::npos) throw RequestError::invalid("image_url data: URL is malformed");
  std::string_view header = url.substr(5, comma - 5);
  std::string_view payload = url.substr(comma + 1);

  // Splits the header at semicolons. For "data:image/PNG;base64,AAAA" the comma is at index 21 and
  // the header is "image/PNG;base64". The loop cuts 0 to 9 and 10 to 16, then start becomes 17,
  // past the size of 16, and it ends with two pieces.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= header.size()) {
    auto end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view piece = header.substr(start, end - start);
    // Empty pieces are dropped, but one of only blanks is kept as an empty string and so can still
    // be the first or last piece.
    if (!piece.empty()) {
      auto first = piece.find_first_not_of(" \t");
      auto last = piece.find_last_not_of(" \t");
      pieces.emplace_back(first == std::string_view::npos ? std::string_view{} : piece.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  // The marker counts only as the last piece. It is removed before the media type is read, so it
  // cannot be taken for one.
  bool isBase64 = !pieces.empty() && textcoding::asciiLowercased(pieces.back()) == "base64";
  if (isBase64) pieces.pop_back();

  RequestImage image;
  // A first piece without a slash is a parameter such as "charset=utf-8", and mediaType stays
  // unset. "image/PNG" is stored as "image/png".
  if (!pieces.empty() && pieces.front().find('/') != std::string::npos)
    image.mediaType = textcoding::asciiLowercased(pieces.front());

  const char* noData = "image_url data: URL has no image data";
  if (isBase64) {
    auto bytes = textcoding::base64Decode(payload, textcoding::Base64Reading::skippingOthers);
    if (!bytes) throw RequestError::invalid(noData);
    image.data = std::move(*bytes);
  } else {
    auto text = percentDecode(payload);
    if (!text) throw RequestError::invalid(noData);
    image.data.assign(text->begin(), text->end());
  }
  // Catches payloads that decode to nothing in either branch, as in "data:,".
  if (image.data.empty()) throw RequestError::invalid(noData);
  return image;
}

// Wraps a single string in a one-item list so that users of the stop list see one shape. Text
// completion requests use it too.
std::optional<std::vector<std::string>> decodeStopList(const KeyedReader& body) {
  if (auto v = body.find("stop"); v && v->is_string()) return std::vector<std::string>{v->get<std::string>()};
  return body.optionalStringList("stop");
}

ChatCompletionRequest ChatCompletionRequest::decode(std::string_view body) {
  return decodeDocument(parseJSONDocument(body));
}

ChatCompletionRequest ChatCompletionRequest::decodeDocument(const Document& document) {
  KeyedReader r = KeyedReader::topLevel(document);
  ChatCompletionRequest q;
  q.model = r.optionalString("model");
  {
    const Document& msgs = r.required("messages", ExpectedType::array);
    CodingPath p = r.pathFor("messages");
    if (!msgs.is_array()) throw DecodingError::typeMismatch(p, ExpectedType::array);
    for (std::size_t i = 0; i < msgs.size(); ++i)
      q.messages.push_back(decodeMessage(msgs[i], appended(p, CodingKey::at(static_cast<std::int64_t>(i)))));
  }
  q.stream = r.optionalBool("stream");
  q.temperature = r.optionalDouble("temperature");
  q.topP = r.optionalDouble("top_p");
  q.maxTokens = r.optionalInt("max_tokens");
  // max_tokens wins when both are sent: 100 there and 50 in max_completion_tokens gives 100.
  if (!q.maxTokens) q.maxTokens = r.optionalInt("max_completion_tokens");
  q.stop = decodeStopList(r);
  // The elements may be any JSON here. toolDeclarations and toolNames skip the ones that are not
  // objects.
  if (auto t = r.find("tools"); t && !t->is_null()) {
    CodingPath p = r.pathFor("tools");
    if (!t->is_array()) throw DecodingError::typeMismatch(p, ExpectedType::array);
    std::vector<JSON> tools;
    for (std::size_t i = 0; i < t->size(); ++i)
      tools.push_back(JSON::fromDocument((*t)[i], appended(p, CodingKey::at(static_cast<std::int64_t>(i)))));
    q.tools = std::move(tools);
  }
  if (auto f = r.optionalObject("response_format")) q.responseFormat = decodeResponseFormat(*f);
  q.sampling = SamplingOptions::decode(r);
  q.returnProgress = r.optionalBool("return_progress").value_or(false);
  // Anything but an object is ignored without an error. Values are decoded with the path of the
  // whole member, so an error does not name the key.
  if (auto k = r.find("chat_template_kwargs"); k && k->is_object()) {
    std::map<std::string, JSON> kwargs;
    for (auto it = k->begin(); it != k->end(); ++it)
      kwargs.insert_or_assign(it.key(), JSON::fromDocument(it.value(), r.pathFor("chat_template_kwargs")));
    q.chatTemplateKwargs = std::move(kwargs);
  }
  q.usesDiskCache = true;
  return q;
}

// Returns the first problem found, in the order of the checks: no messages, then content problems
// in message order, then the settings. Nothing means that none was found.
std::optional<std::string> ChatCompletionRequest::validationProblem() const {
  if (messages.empty()) return "messages must not be empty";
  for (const auto& m : messages)
    if (m.contentProblem) return m.contentProblem;
  // The isfinite test is needed because NaN compares false with 0 and would pass the second test
  // alone.
  if (temperature && (!std::isfinite(*temperature) || *temperature < 0)) return "temperature must be 0 or greater";
  // Written as a negated range so that NaN fails as well. 0 is refused and 1 is allowed.
  if (topP && !(*topP > 0 && *topP <= 1)) return "top_p must be in (0, 1]";
  if (maxTokens && *maxTokens < 1) return "max_tokens must be at least 1";
  return sampling.problem();
}

// Counts only images that were parsed; a part whose URL was refused left a contentProblem instead.
bool ChatCompletionRequest::hasImages() const {
  for (const auto& m : messages)
    if (!m.images.empty()) return true;
  return false;
}

std::optional<std::map<std::string, SendableValue>> ChatCompletionRequest::templateContext() const {
  if (!chatTemplateKwargs || chatTemplateKwargs->empty()) return std::nullopt;
  std::map<std::string, SendableValue> out;
  for (const auto& [k, v] : *chatTemplateKwargs) out.emplace(k, v.sendableValue());
  return out;
}

// Absent and empty tool lists give nothing. A list without a single object gives an empty vector
// instead, so callers can meet both.
std::optional<std::vector<SendableValue>> ChatCompletionRequest::toolDeclarations() const {
  if (!tools || tools->empty()) return std::nullopt;
  std::vector<SendableValue> declarations;
  for (const auto& t : *tools)
    if (t.get<JSON::Object>()) declarations.push_back(t.sendableValue());
  return declarations;
}

// Follows function, then name, in each tool and skips a tool where a level is missing or has
// another type. Such a tool can still appear in toolDeclarations. Duplicate names collapse in the
// set.
std::set<std::string> ChatCompletionRequest::toolNames() const {
  std::set<std::string> names;
  if (!tools) return names;
  for (const auto& t : *tools) {
    const auto* o = t.get<JSON::Object>();
    if (!o) continue;
    auto fn = o->find("function");
    if (fn == o->end()) continue;
    const auto* f = fn->second.get<JSON::Object>();
    if (!f) continue;
    auto name = f->find("name");
    if (name == f->end()) continue;
    if (const auto* s = name->second.get<std::string>()) names.insert(*s);
  }
  return names;
}

}  // namespace MLXHelperCore
